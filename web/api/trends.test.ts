import { afterEach, describe, expect, it, vi } from 'vitest'
import { forgetZone, localZone, readZone } from './trends'

function store(initial: Record<string, string> = {}) {
  const items = new Map(Object.entries(initial))
  return { getItem: (k: string) => items.get(k) ?? null, setItem: (k: string, v: string) => void items.set(k, v), items }
}

const y = new Date().getFullYear()
const offsets = `${new Date(y, 0, 1).getTimezoneOffset()},${new Date(y, 6, 1).getTimezoneOffset()}`
const real = readZone()

afterEach(() => {
  forgetZone()
  vi.restoreAllMocks()
})

describe('localZone', () => {
  it.each([
    ['nothing kept', undefined, real, 1],
    ['a name kept under other offsets', JSON.stringify({ zone: 'America/New_York', offsets: '300,240' }), real, 1],
    ['something not JSON', '{', real, 1],
    ['a name without offsets', JSON.stringify({ zone: 'Europe/Paris' }), real, 1],
    // The kept name stands while the year's offsets are the same, without reading the engine's.
    ['a name kept under today\'s offsets', JSON.stringify({ zone: 'Etc/Kept', offsets }), 'Etc/Kept', 0],
  ])('with %s answers the right name', (_, kept, expected, reads) => {
    const read = vi.spyOn(Intl, 'DateTimeFormat')
    const storage = store(kept === undefined ? {} : { 'lunaro-zone': kept })
    expect(localZone(storage)).toBe(expected)
    expect(read).toHaveBeenCalledTimes(reads)
    // Read once a page: the second call asks nothing.
    expect(localZone(storage)).toBe(expected)
    expect(read).toHaveBeenCalledTimes(reads)
  })

  it('reads the name anew once the page is hidden and keeps it for the next page', () => {
    const storage = store({ 'lunaro-zone': JSON.stringify({ zone: 'Etc/Moved', offsets }) })
    expect(localZone(storage)).toBe('Etc/Moved')
    const hidden = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('visible')
    document.dispatchEvent(new Event('visibilitychange'))
    expect(localZone(storage)).toBe('Etc/Moved')
    hidden.mockReturnValue('hidden')
    document.dispatchEvent(new Event('visibilitychange'))
    expect(localZone(storage)).toBe(real)
    expect(JSON.parse(storage.items.get('lunaro-zone')!)).toEqual({ zone: real, offsets })
  })

  it('answers the name without storage, and when storage refuses to keep it', () => {
    expect(localZone(undefined)).toBe(real)
    forgetZone()
    const full = { getItem: () => null, setItem: () => { throw new Error('quota') } }
    expect(localZone(full)).toBe(real)
  })
})
