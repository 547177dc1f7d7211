import { afterEach, describe, expect, it } from 'vitest'
import { bridgeFetch, invoke } from './bridge'
import { installFakeBridge, removeFakeBridge, type FakeBridge } from '../test/fake-bridge'

afterEach(removeFakeBridge)

describe('bridgeFetch', () => {
  it('sends the method, header pairs and the body as text', async () => {
    const fake = installFakeBridge(() => ({ status: 200, body: '' }))
    await bridgeFetch('https://api.test/x', { method: 'post', headers: { 'Content-Type': 'text/plain' }, body: '夜 ok' })
    await bridgeFetch('https://api.test/y')
    const configs = fake.calls.filter((c) => c.cmd === 'plugin:http|fetch').map((c) => c.args)
    expect(configs).toEqual([
      {
        clientConfig: {
          method: 'POST',
          url: 'https://api.test/x',
          headers: [['Content-Type', 'text/plain']],
          data: { text: '夜 ok' },
        },
      },
      { clientConfig: { method: 'GET', url: 'https://api.test/y', headers: [], data: null } },
    ])
  })

  it.each([1, 2, 3, 7, 4096])('reassembles a body read in %i-byte chunks, split characters included', async (size) => {
    const text = JSON.stringify({ notes: '半夜醒来两次，喝了水', n: [1, 2, 3] })
    installFakeBridge(() => ({ status: 200, body: text, headers: [['Content-Type', 'application/json']] }), size)
    const res = await bridgeFetch('https://api.test/x')
    expect(res.ok).toBe(true)
    expect(res.headers.get('content-type')).toBe('application/json')
    expect(await res.json()).toEqual(JSON.parse(text))
  })

  it.each([
    ['Uint8Array', (b: number[]) => Uint8Array.from(b)],
    ['ArrayBuffer', (b: number[]) => Uint8Array.from(b).buffer],
    ['number[]', (b: number[]) => b],
  ])('accepts body chunks as %s', async (_kind, wrap) => {
    const chunks = [[104, 105, 0], [33, 0], [1]]
    const fake = installFakeBridge(() => ({ status: 200 }))
    const base = fake.invoke
    fake.invoke = async (cmd, args) =>
      cmd === 'plugin:http|fetch_read_body' ? wrap(chunks.shift()!) : base(cmd, args)
    expect(await (await bridgeFetch('https://api.test/x')).text()).toBe('hi!')
  })

  it.each([101, 103, 204, 205, 304])('never reads a body for status %i', async (status) => {
    const fake = installFakeBridge(() => ({ status, body: 'ignored' }))
    const res = await bridgeFetch('https://api.test/x')
    expect(await res.text()).toBe('')
    expect(fake.calls.some((c) => c.cmd === 'plugin:http|fetch_read_body')).toBe(false)
  })

  it('reports ok only for 200 to 299', async () => {
    const results: [number, boolean][] = []
    for (const status of [199, 200, 299, 300, 404]) {
      installFakeBridge(() => ({ status }))
      results.push([status, (await bridgeFetch('https://api.test/x')).ok])
    }
    expect(results).toEqual([
      [199, false],
      [200, true],
      [299, true],
      [300, false],
      [404, false],
    ])
  })

  describe('cancelling', () => {
    function stalledSend(): { fake: FakeBridge; release: () => void } {
      let release = () => {}
      const gate = new Promise<void>((r) => (release = r))
      const fake = installFakeBridge(async () => {
        await gate
        return { status: 200, body: 'late' }
      })
      return { fake, release }
    }

    it('rejects with "Request cancelled" before anything is sent', async () => {
      const fake = installFakeBridge(() => ({ status: 200 }))
      const ctl = new AbortController()
      ctl.abort()
      await expect(bridgeFetch('https://api.test/x', { signal: ctl.signal })).rejects.toThrow('Request cancelled')
      expect(fake.calls).toEqual([])
    })

    it('rejects with "Request cancelled" while waiting and cancels the host request', async () => {
      const { fake, release } = stalledSend()
      const ctl = new AbortController()
      const pending = bridgeFetch('https://api.test/x', { signal: ctl.signal })
      await new Promise((r) => setTimeout(r, 0))
      ctl.abort()
      await expect(pending).rejects.toThrow('Request cancelled')
      expect(fake.calls).toContainEqual({ cmd: 'plugin:http|fetch_cancel', args: { rid: 1 } })
      release()
    })

    it('rejects with "Request cancelled" when aborted before the body is read', async () => {
      const fake = installFakeBridge(() => ({ status: 200, body: 'body' }))
      const ctl = new AbortController()
      const res = await bridgeFetch('https://api.test/x', { signal: ctl.signal })
      ctl.abort()
      await expect(res.text()).rejects.toThrow('Request cancelled')
      expect(fake.calls.map((c) => c.cmd)).toContain('plugin:http|fetch_cancel_body')
    })
  })
})

describe('invoke', () => {
  it('rejects with the host text, also when the host rejects with an Error', async () => {
    const fake = installFakeBridge(() => ({ status: 200 }))
    fake.commands['a|b'] = () => {
      throw new Error('boom')
    }
    await expect(invoke('a|b')).rejects.toBe('boom')
    await expect(invoke('plugin:x|y')).rejects.toBe('Command plugin:x|y not allowed by ACL')
  })
})
