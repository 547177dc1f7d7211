// Every text the interface makes from a date, a time or a duration, in zh-CN and local time,
// and the values of the local date-time input.

// Written out by hand rather than through Intl: the first Intl formatter of a page loads the
// locale data, a one-off wait that the home would otherwise pay before asking for its records.
// The texts are those of Intl.DateTimeFormat('zh-CN') with the options named on each.

const WEEKDAYS = '日一二三四五六'
const pad = (n: number) => String(n).padStart(2, '0')

function local(format: (d: Date) => string): (t: Date | string) => string {
  return (t) => {
    const date = new Date(t)
    // An invalid date answers its own text, as Date's toLocaleString did.
    return Number.isNaN(date.getTime()) ? date.toString() : format(date)
  }
}

const monthDay = (d: Date) => `${d.getMonth() + 1}月${d.getDate()}日`
const clock = (d: Date) => `${pad(d.getHours())}:${pad(d.getMinutes())}`

/** Local date, e.g. 3月8日周六 ({month: 'short', day: 'numeric', weekday: 'short'}). */
export const formatDate = local((d) => `${monthDay(d)}周${WEEKDAYS[d.getDay()]}`)

/** Local 24-hour time, e.g. 01:07 ({hour: '2-digit', minute: '2-digit', hourCycle: 'h23'}). */
export const formatTime = local(clock)

/** Timeline form of an instant, e.g. 3月8日 23:05 (formatDate's month and day with formatTime's fields). */
export const formatDateTime = local((d) => `${monthDay(d)} ${clock(d)}`)

/** Today's long local date, e.g. 2025年3月8日星期六 ({year: 'numeric', month: 'long', day: 'numeric', weekday: 'long'}). */
export const formatLongDate = local((d) => `${d.getFullYear()}年${monthDay(d)}星期${WEEKDAYS[d.getDay()]}`)

/** A clock time from minutes after midnight (any number of days' worth), e.g. 22:45. */
export function clockText(minutes: number): string {
  const m = ((Math.round(minutes) % 1440) + 1440) % 1440
  return `${pad(Math.floor(m / 60))}:${pad(m % 60)}`
}

/** The clock time an ISO text was written with, in its own zone (the service's local times), e.g. 23:05; "—" for none. */
export function writtenClock(t: string | null): string {
  return t ? t.slice(11, 16) : '—'
}

/** A calendar date (YYYY-MM-DD) as month and day, e.g. 3月8日. */
export function formatShortDay(day: string): string {
  return `${+day.slice(5, 7)}月${+day.slice(8, 10)}日`
}

/** A calendar date (YYYY-MM-DD) with its weekday, e.g. 3月8日 周六. */
export function formatDay(day: string): string {
  return `${formatShortDay(day)} 周${WEEKDAYS[new Date(`${day}T12:00:00Z`).getUTCDay()]}`
}

/** A calendar date (YYYY-MM-DD) in full, e.g. 2025年3月8日. */
export function formatLongDay(day: string): string {
  return `${day.slice(0, 4)}年${formatShortDay(day)}`
}

/** YYYY-MM-DD of a local calendar date. */
export function localDay(d: Date): string {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`
}

/** Whole minutes as "2h 5m" or "59m", a difference with its sign ("-1h 15m"); "—" for a missing value. */
export function formatMinutes(minutes: number | null | undefined): string {
  if (minutes === null || minutes === undefined) return '—'
  const abs = Math.abs(minutes)
  const hours = Math.floor(abs / 60)
  const rest = abs % 60
  return (minutes < 0 ? '-' : '') + (hours > 0 ? `${hours}h ${rest}m` : `${rest}m`)
}

/** The time since `since` at `now` (epoch ms), in whole minutes as formatMinutes writes them; never negative. */
export function elapsedText(since: string, now: number): string {
  return formatMinutes(Math.floor(Math.max(0, now - new Date(since).getTime()) / 60000))
}

/** The greeting word for a local hour (0–23). */
export function greetingWord(hour: number): string {
  if (hour < 5) return '夜深了'
  if (hour < 11) return '早上好'
  if (hour < 14) return '中午好'
  if (hour < 18) return '下午好'
  return '晚上好'
}

/** The local date-time input value of an instant, to the minute, e.g. 2025-03-08T23:05. */
export function toLocalInput(t: Date | string): string {
  const d = typeof t === 'string' ? new Date(t) : t
  return (
    `${String(d.getFullYear()).padStart(4, '0')}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}` +
    `T${pad(d.getHours())}:${pad(d.getMinutes())}`
  )
}

export function nowLocalInput(): string {
  return toLocalInput(new Date())
}

/**
 * Reads an input value as local time and writes it as UTC ISO text with milliseconds.
 * Throws a RangeError for an empty or unreadable value, so nothing half-converted is ever sent.
 */
export function localInputToIso(value: string): string {
  return new Date(value).toISOString()
}
