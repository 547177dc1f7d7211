// The home's part of the kept copy (tonight and the recent rows) in localStorage, which the page
// has read by the time it renders (the outbox lives there): the first frame can show it before
// the whole copy is read from IndexedDB (a tenth of a second and more for ten years). Its own
// module, small, because the page's first script reads it too.
import type { SleepRecord } from './types'

export const HEAD = 'lunaro-kept-head'
export const HEAD_NIGHTS = 6

export interface Head {
  /** A digest of the owner key, not the key: in a browser that holds the XSRF token. */
  owner: string
  /** How many nights the whole copy holds. */
  count: number
  nights: SleepRecord[]
}

export function digest(text: string): string {
  let h = 0x811c9dc5
  let g = 0x01000193
  for (let i = 0; i < text.length; i++) {
    h = Math.imul(h ^ text.charCodeAt(i), 0x01000193)
    g = Math.imul(g ^ text.charCodeAt(i), 0x5bd1e995)
  }
  return `${(h >>> 0).toString(36)}${(g >>> 0).toString(36)}`
}

/** The head kept for `key` (the owner key), or null: none, another owner's, or damaged. */
export function readHead(key: string): Head | null {
  try {
    const head = JSON.parse(localStorage.getItem(HEAD) ?? 'null') as Head | null
    if (!head || head.owner !== digest(key) || typeof head.count !== 'number' || !Array.isArray(head.nights)) return null
    return head.nights.every((r) => typeof r?.id === 'number' && typeof r.medication_at === 'string' && Array.isArray(r.wake_events))
      ? head
      : null
  } catch {
    return null
  }
}

export function writeHead(key: string, list: readonly SleepRecord[]): void {
  try {
    const head: Head = { owner: digest(key), count: list.length, nights: list.slice(0, HEAD_NIGHTS) }
    localStorage.setItem(HEAD, JSON.stringify(head))
  } catch {
    // the whole copy still serves
  }
}
