// Every text the interface makes from a date, a time or a duration, in zh-CN and local time,
// and the values of the local date-time input.

// Building a formatter is far dearer than using one, and a long list formats thousands of
// dates: make each once, on first use, so the time zone in force then applies.
function cachedFormat(options: Intl.DateTimeFormatOptions): (t: Date | string) => string {
  let format: Intl.DateTimeFormat | undefined
  return (t) => {
    const date = new Date(t)
    // Intl throws on an invalid date where toLocaleString answered a text; keep the text.
    if (Number.isNaN(date.getTime())) return date.toString()
    return (format ??= new Intl.DateTimeFormat('zh-CN', options)).format(date)
  }
}

const TIME: Intl.DateTimeFormatOptions = { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }

/** Local date, e.g. 3月8日周六. */
export const formatDate = cachedFormat({ month: 'short', day: 'numeric', weekday: 'short' })

/** Local 24-hour time, e.g. 01:07. */
export const formatTime = cachedFormat(TIME)

/** Timeline form of an instant, e.g. 3月8日 23:05. */
export const formatDateTime = cachedFormat({ month: 'short', day: 'numeric', ...TIME })

/** Today's long local date, e.g. 2025年3月8日星期六. */
export const formatLongDate = cachedFormat({ year: 'numeric', month: 'long', day: 'numeric', weekday: 'long' })

/** Whole minutes as "2h 5m" or "59m", a difference with its sign ("-1h 15m"); "—" for a missing value. */
export function formatMinutes(minutes: number | null | undefined): string {
  if (minutes === null || minutes === undefined) return '—'
  const abs = Math.abs(minutes)
  const hours = Math.floor(abs / 60)
  const rest = abs % 60
  return (minutes < 0 ? '-' : '') + (hours > 0 ? `${hours}h ${rest}m` : `${rest}m`)
}

/** The greeting word for a local hour (0–23). */
export function greetingWord(hour: number): string {
  if (hour < 5) return '夜深了'
  if (hour < 11) return '早上好'
  if (hour < 14) return '中午好'
  if (hour < 18) return '下午好'
  return '晚上好'
}

const pad = (n: number) => String(n).padStart(2, '0')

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
