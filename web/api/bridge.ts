// The host's command bridge and a fetch-style wrapper over its `http` commands.

export interface Bridge {
  invoke(cmd: string, args?: Record<string, unknown>, options?: unknown): Promise<unknown>
}

declare global {
  interface Window {
    __LUNARO__?: Bridge
  }
}

/** The host's bridge object, or undefined outside the host. Read anew on every call. */
export function bridge(): Bridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__LUNARO__
}

/**
 * Runs one host command. Rejects with the host's plain error text (a string), so callers can
 * tell a refused or failed command from an error object thrown in the page.
 */
export async function invoke<T>(cmd: string, args?: Record<string, unknown>, options?: unknown): Promise<T> {
  const b = bridge()
  if (!b) throw 'bridge not available'
  try {
    return (await b.invoke(cmd, args, options)) as T
  } catch (e) {
    throw e instanceof Error ? e.message : e
  }
}

export interface BridgeRequestInit {
  method?: string
  headers?: Record<string, string> | [string, string][]
  body?: string
  signal?: AbortSignal
}

export interface BridgeResponse {
  status: number
  statusText: string
  ok: boolean
  url: string
  headers: Headers
  text(): Promise<string>
  json<T = unknown>(): Promise<T>
}

interface SendAnswer {
  status: number
  statusText: string
  url: string
  headers: [string, string][]
  rid: number
}

const NO_BODY = new Set([101, 103, 204, 205, 304])
const CANCELLED = 'Request cancelled'

function cancelled(): Error {
  return new Error(CANCELLED)
}

function toBytes(chunk: unknown): Uint8Array {
  if (chunk instanceof Uint8Array) return chunk
  if (chunk instanceof ArrayBuffer) return new Uint8Array(chunk)
  if (Array.isArray(chunk)) return Uint8Array.from(chunk as number[])
  throw new Error('unexpected body chunk')
}

// A header the page's Headers refuses (a value outside Latin-1, say) is left out, not fatal.
function toHeaders(pairs: [string, string][]): Headers {
  const headers = new Headers()
  for (const [name, value] of pairs) {
    try {
      headers.append(name, value)
    } catch {
      // left out, see above
    }
  }
  return headers
}

function headerPairs(h: BridgeRequestInit['headers']): [string, string][] {
  if (!h) return []
  return Array.isArray(h) ? h : Object.entries(h)
}

/**
 * fetch() over `plugin:http|fetch`, `fetch_send`, `fetch_read_body` and `fetch_cancel`.
 * Aborting the signal at any point rejects with "Request cancelled" and releases the host's request.
 */
export async function bridgeFetch(url: string, init: BridgeRequestInit = {}): Promise<BridgeResponse> {
  const { signal } = init
  if (signal?.aborted) throw cancelled()

  // The host sends the text's UTF-8 bytes: nothing to encode here, and a long body crosses the
  // bridge beside the message rather than inside its JSON.
  const data = init.body === undefined ? null : { text: init.body }
  const rid = await invoke<number>('plugin:http|fetch', {
    clientConfig: { method: (init.method ?? 'GET').toUpperCase(), url, headers: headerPairs(init.headers), data },
  })

  const abortRequest = () => {
    invoke('plugin:http|fetch_cancel', { rid }).catch(() => {})
  }
  if (signal?.aborted) {
    abortRequest()
    throw cancelled()
  }

  let answer: SendAnswer
  signal?.addEventListener('abort', abortRequest, { once: true })
  try {
    answer = await raceAbort(invoke<SendAnswer>('plugin:http|fetch_send', { rid }), signal)
  } finally {
    signal?.removeEventListener('abort', abortRequest)
  }

  const hasBody = !NO_BODY.has(answer.status)
  if (!hasBody) invoke('plugin:http|fetch_cancel_body', { rid: answer.rid }).catch(() => {})

  let bodyText: Promise<string> | undefined
  const text = () => {
    bodyText ??= hasBody ? readBody(answer.rid, signal) : Promise.resolve('')
    return bodyText
  }
  return {
    status: answer.status,
    statusText: answer.statusText,
    ok: answer.status >= 200 && answer.status <= 299,
    url: answer.url,
    headers: toHeaders(answer.headers),
    text,
    json: async <T>() => JSON.parse(await text()) as T,
  }
}

async function readBody(rid: number, signal?: AbortSignal): Promise<string> {
  const abortBody = () => {
    invoke('plugin:http|fetch_cancel_body', { rid }).catch(() => {})
  }
  if (signal?.aborted) {
    abortBody()
    throw cancelled()
  }
  signal?.addEventListener('abort', abortBody, { once: true })
  const chunks: Uint8Array[] = []
  let length = 0
  try {
    for (;;) {
      const bytes = toBytes(await raceAbort(invoke<unknown>('plugin:http|fetch_read_body', { rid }), signal))
      // The last byte is the end flag; an empty answer carries none and ends the body too.
      if (bytes.length === 0) break
      const chunk = bytes.subarray(0, bytes.length - 1)
      chunks.push(chunk)
      length += chunk.length
      if (bytes[bytes.length - 1] === 1) break
    }
  } finally {
    signal?.removeEventListener('abort', abortBody)
  }
  const all = new Uint8Array(length)
  let at = 0
  for (const c of chunks) {
    all.set(c, at)
    at += c.length
  }
  return new TextDecoder().decode(all)
}

function raceAbort<T>(p: Promise<T>, signal?: AbortSignal): Promise<T> {
  if (!signal) return p
  return new Promise<T>((resolve, reject) => {
    const onAbort = () => reject(cancelled())
    signal.addEventListener('abort', onAbort, { once: true })
    p.then(resolve, reject).finally(() => signal.removeEventListener('abort', onAbort))
  })
}
