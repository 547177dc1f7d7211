// The desktop home's first frame, painted from the last one this device showed, before the
// interface's script has been evaluated: the program's start then shows tonight and the recent
// rows as soon as the entry document and its stylesheet are in. The home keeps a frame only when
// it is at rest after an answer, with the storage it was drawn from; at start the frame is shown
// only while all of that storage is unchanged, to the same user, with the same build and layout,
// so it is exactly the home's own first frame, except for the texts that depend on the moment
// (the greeting's word, the date, tonight's clock), which are written here as the home writes
// them. The interface then draws the home in its place in one task and its entrance animations
// go on from where the frame's were, so nothing moves.
import { HEAD, digest } from './api/keptHead'
import { getToken, tokenSubject } from './api/tokens'
import { elapsedText, formatLongDate, greetingWord } from './format'
import { DESKTOP_QUERY } from './layout'

export const FRAME = 'lunaro-kept-frame'
/** The User Timing mark of the first frame with the home's recent rows (read by the benchmarks). */
export const ROWS_MARK = 'lunaro-recent-rows'

interface Frame {
  /** The page's hashed scripts and stylesheets it was drawn with: its classes and scope ids are theirs. */
  build: string
  /** The storage it was drawn from, key by key. */
  inputs: Record<string, string | null>
  /** Whether it shows recent rows. */
  rows: boolean
  /** When (ms) what it shows may change with the time alone, beyond the texts written at start. */
  until: number
  html: string
}

// Whether a frame was painted at this start.
let painted = false

function build(): string {
  const urls = [...document.querySelectorAll<HTMLScriptElement | HTMLLinkElement>('script[src], link[rel="stylesheet"]')].map(
    (e) => (e instanceof HTMLScriptElement ? e.src : e.href),
  )
  // Only a built page names its files by their content; the development server's do not change.
  return urls.some((u) => new URL(u, location.href).pathname.startsWith('/assets/')) ? urls.join(' ') : ''
}

function writeMoment(root: Element, now: Date): void {
  for (const el of root.querySelectorAll('[data-frame="greeting"]')) el.textContent = greetingWord(now.getHours())
  for (const el of root.querySelectorAll('[data-frame="date"]')) el.textContent = formatLongDate(now)
  for (const el of root.querySelectorAll<HTMLElement>('[data-frame-since]'))
    el.textContent = elapsedText(el.dataset.frameSince ?? '', now.getTime())
}

/** Paints the kept frame into the empty #app when it is the home's first frame now; answers whether it did. */
export function paintKeptFrame(now: Date = new Date()): boolean {
  const app = document.getElementById('app')
  if (!app || app.firstChild || location.pathname !== '/') return false
  try {
    if (!matchMedia(DESKTOP_QUERY).matches) return false
    const frame = JSON.parse(localStorage.getItem(FRAME) ?? 'null') as Frame | null
    const current = build()
    if (!frame || typeof frame.html !== 'string' || !current || frame.build !== current) return false
    if (!(typeof frame.until === 'number' && now.getTime() < frame.until)) return false
    const inputs = Object.entries(frame.inputs ?? {})
    if (!inputs.some(([key]) => key === HEAD) || inputs.some(([key, text]) => localStorage.getItem(key) !== text)) return false
    // The head it was drawn from names its owner, who must be the signed-in user.
    const user = tokenSubject(getToken())
    if (!user || (JSON.parse(frame.inputs[HEAD] ?? 'null') as { owner?: unknown } | null)?.owner !== digest(user)) return false
    app.innerHTML = frame.html
    writeMoment(app, now)
    painted = true
    performance.mark(FRAME)
    if (frame.rows) requestAnimationFrame(() => setTimeout(() => performance.mark(ROWS_MARK)))
    return true
  } catch {
    app.textContent = ''
    return false
  }
}

/** Whether this start painted the kept frame (the interface then takes over from it). */
export function keptFramePainted(): boolean {
  return painted
}

/**
 * Runs `mount`, which draws the home in place of the kept frame, and sets the new elements'
 * animations to the moment the frame's started, so that they go on rather than start again.
 */
export async function takeOver(mount: () => Promise<unknown>): Promise<void> {
  const before = document.getAnimations?.() ?? []
  const starts = before.map((a) => a.startTime).filter((t): t is number => typeof t === 'number')
  await mount()
  if (starts.length === 0) return
  const started = Math.min(...starts)
  for (const a of document.getAnimations()) if (!before.includes(a)) a.startTime = started
}

/**
 * Keeps what `root` shows now as the next start's first frame, drawn from the storage under
 * `inputs` (the head among them), until `until` (ms) or an element's data-frame-until, whichever
 * comes first. Elements marked data-frame="drop" (what the profile's answer adds) are left out,
 * as the first frame has none.
 */
export function keepFrame(root: Element, inputs: readonly string[], rows: boolean, until: number): void {
  try {
    const current = build()
    if (!current) return
    const copy = root.cloneNode(true) as Element
    for (const el of copy.querySelectorAll('[data-frame="drop"]')) el.replaceWith(document.createComment('v-if'))
    const frame: Frame = {
      build: current,
      inputs: Object.fromEntries(inputs.map((key) => [key, localStorage.getItem(key)])),
      rows,
      until: Math.min(until, ...[...copy.querySelectorAll<HTMLElement>('[data-frame-until]')].map((el) => Number(el.dataset.frameUntil))),
      html: copy.innerHTML,
    }
    localStorage.setItem(FRAME, JSON.stringify(frame))
  } catch {
    // the next start is painted by the interface alone
  }
}
