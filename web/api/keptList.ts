// The person's nights as the service last answered them, kept on this device so that the screens
// are painted before the service answers, and when it cannot. One copy per user, replaced whole by
// each list answer and deleted by nothing (signing out keeps it, as it keeps the outbox).
//
// IndexedDB, not localStorage: ten years of nights are about 2 MB of JSON, which would crowd the
// outbox out of localStorage's 5 MiB per origin, and every localStorage read blocks the page
// while the whole area is loaded. The copy is one string, parsed on read, so that a damaged or
// foreign copy is one caught exception, never a screen that breaks.
import { cookie, inShell } from './client'
import type { SleepRecord } from './types'
import { currentUser, sendingUser, tokenSubject } from './user'
import { getToken } from './tokens'

const DB = 'lunaro-kept'
const STORE = 'lists'

interface Kept {
  user: string
  /** In a browser, the hash of the cookie session the list was answered for; else empty. */
  session: string
  savedAt: number
  text: string
}

/** Whose list this page may show: the token's user inside the host, the cookie session's in a browser. */
export interface Owner {
  user: string
  session: string
}

function open(): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const req = indexedDB.open(DB, 1)
    req.onupgradeneeded = () => req.result.createObjectStore(STORE)
    req.onsuccess = () => resolve(req.result)
    req.onerror = () => reject(req.error)
    req.onblocked = () => reject(new Error('blocked'))
  })
}

let database: Promise<IDBDatabase> | null = null

function db(): Promise<IDBDatabase> {
  database ??= open().catch((e) => {
    database = null
    throw e
  })
  return database
}

function request<T>(mode: IDBTransactionMode, run: (store: IDBObjectStore) => IDBRequest<T>): Promise<T> {
  return db().then(
    (d) =>
      new Promise<T>((resolve, reject) => {
        const tx = d.transaction(STORE, mode)
        const req = run(tx.objectStore(STORE))
        tx.oncomplete = () => resolve(req.result)
        tx.onerror = () => reject(tx.error)
        tx.onabort = () => reject(tx.error)
      }),
  )
}

async function sha256(text: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text))
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('')
}

// The session cookie itself is HttpOnly; its XSRF companion is made with it at sign-in and names
// the same session, so a copy is shown in a browser only to the cookie it was answered for.
async function browserSession(): Promise<string> {
  const xsrf = cookie('XSRF-TOKEN')
  if (!xsrf || typeof crypto === 'undefined' || !crypto.subtle) return ''
  return sha256(xsrf)
}

/**
 * Who a copy read now may belong to: inside the host the token's user (never a remembered one);
 * in a browser the user this device last saw, with this cookie session. Null when unknown.
 */
export async function readingOwner(): Promise<Owner | null> {
  if (inShell) {
    const user = tokenSubject(getToken())
    return user ? { user, session: '' } : null
  }
  const user = currentUser()
  const session = await browserSession().catch(() => '')
  return user && session ? { user, session } : null
}

/** Who a list answer belongs to for sure; in a browser only once the profile named the user. */
export async function writingOwner(): Promise<Owner | null> {
  if (inShell) return readingOwner()
  const user = sendingUser()
  const session = await browserSession().catch(() => '')
  return user && session ? { user, session } : null
}

function isRecord(r: unknown): r is SleepRecord {
  const x = r as SleepRecord | null
  return (
    typeof x === 'object' &&
    x !== null &&
    typeof x.id === 'number' &&
    typeof x.medication_at === 'string' &&
    Array.isArray(x.wake_events)
  )
}

/** The kept list of `owner`, or null: none, another user's or session's, damaged, or no storage. */
export async function readKept(owner: Owner): Promise<SleepRecord[] | null> {
  try {
    const kept = (await request('readonly', (s) => s.get(owner.user))) as Kept | undefined
    if (!kept || kept.user !== owner.user || kept.session !== owner.session || typeof kept.text !== 'string') return null
    const list: unknown = JSON.parse(kept.text)
    return Array.isArray(list) && list.every(isRecord) ? list : null
  } catch {
    return null
  }
}

/** Replaces `owner`'s copy; a failure leaves the old one (the next answer tries again). */
export async function writeKept(owner: Owner, list: readonly SleepRecord[], now = Date.now()): Promise<void> {
  try {
    const kept: Kept = { user: owner.user, session: owner.session, savedAt: now, text: JSON.stringify(list) }
    await request('readwrite', (s) => s.put(kept, owner.user))
  } catch {
    // see above
  }
}
