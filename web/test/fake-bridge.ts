// A stand-in for the host's bridge object: answers the `http` commands from a handler, the way
// the host does (request id, send answer, body chunks ending in a flag byte), and records calls.
import type { Bridge } from '../api/bridge'

export interface FakeRequest {
  method: string
  url: string
  /** Header names in lower case. */
  headers: Record<string, string>
  /** The request body as text, or null when none was sent. */
  body: string | null
}

export interface FakeAnswer {
  status: number
  body?: string
  headers?: [string, string][]
}

export type Handler = (req: FakeRequest) => FakeAnswer | Promise<FakeAnswer>

export interface FakeBridge extends Bridge {
  requests: FakeRequest[]
  calls: { cmd: string; args?: Record<string, unknown> }[]
  /** Answers for commands other than `plugin:http|*` (e.g. the opener). */
  commands: Record<string, (args?: Record<string, unknown>) => unknown>
}

export function installFakeBridge(handler: Handler, chunkSize = 1024): FakeBridge {
  const pending = new Map<number, FakeRequest>()
  const bodies = new Map<number, Uint8Array[]>()
  let nextId = 1
  const fake: FakeBridge = {
    requests: [],
    calls: [],
    commands: {},
    async invoke(cmd, args) {
      fake.calls.push({ cmd, args })
      switch (cmd) {
        case 'plugin:http|fetch': {
          const cfg = (args as { clientConfig: { method: string; url: string; headers: [string, string][]; data: { text: string } | null } })
            .clientConfig
          const req: FakeRequest = {
            method: cfg.method,
            url: cfg.url,
            headers: Object.fromEntries(cfg.headers.map(([k, v]) => [k.toLowerCase(), v])),
            body: cfg.data === null ? null : cfg.data.text,
          }
          fake.requests.push(req)
          const rid = nextId++
          pending.set(rid, req)
          return rid
        }
        case 'plugin:http|fetch_send': {
          const req = pending.get((args as { rid: number }).rid)!
          const answer = await handler(req)
          const bytes = new TextEncoder().encode(answer.body ?? '')
          const chunks: Uint8Array[] = []
          for (let at = 0; at < bytes.length; at += chunkSize) {
            const piece = bytes.subarray(at, at + chunkSize)
            const chunk = new Uint8Array(piece.length + 1)
            chunk.set(piece)
            chunks.push(chunk)
          }
          chunks.push(Uint8Array.of(1))
          const bodyRid = nextId++
          bodies.set(bodyRid, chunks)
          return { status: answer.status, statusText: '', url: req.url, headers: answer.headers ?? [], rid: bodyRid }
        }
        case 'plugin:http|fetch_read_body': {
          const chunks = bodies.get((args as { rid: number }).rid)
          if (!chunks || chunks.length === 0) throw 'unknown body'
          return chunks.shift()
        }
        case 'plugin:http|fetch_cancel':
        case 'plugin:http|fetch_cancel_body':
          return null
        default: {
          const command = fake.commands[cmd]
          if (!command) throw `Command ${cmd} not allowed by ACL`
          return command(args)
        }
      }
    },
  }
  window.__LUNARO__ = fake
  return fake
}

export function removeFakeBridge(): void {
  delete window.__LUNARO__
}

/** A JSON answer. */
export function json(status: number, value: unknown): FakeAnswer {
  return { status, body: JSON.stringify(value), headers: [['content-type', 'application/json']] }
}

/** localStorage whose every operation throws, as in a sandboxed or disabled store. */
export function throwingStorage(): Storage {
  const fail = () => {
    throw new DOMException('denied', 'SecurityError')
  }
  return { getItem: fail, setItem: fail, removeItem: fail, clear: fail, key: fail, length: 0 } as unknown as Storage
}
