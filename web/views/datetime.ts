// Values of the local date-time input: local calendar fields to the minute, e.g. 2025-03-08T23:05.

const pad = (n: number) => String(n).padStart(2, '0')

/** The local date-time input value of an instant; seconds are dropped. */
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

/** Timeline form of an instant in zh-CN, e.g. 3月8日 23:05. */
export function formatDateTime(t: string): string {
  return new Date(t).toLocaleString('zh-CN', {
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
    hourCycle: 'h23',
  })
}

