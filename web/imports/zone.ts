// Local wall-clock times of a named zone turned into instants. A wall time is carried as
// the milliseconds it would be in UTC ("wall ms"), so arithmetic on it stays plain.

const formats = new Map<string, Intl.DateTimeFormat>()

function formatFor(zone: string): Intl.DateTimeFormat {
  let f = formats.get(zone)
  if (!f) {
    f = new Intl.DateTimeFormat('en-US', {
      timeZone: zone,
      hourCycle: 'h23',
      year: 'numeric',
      month: 'numeric',
      day: 'numeric',
      hour: 'numeric',
      minute: 'numeric',
      second: 'numeric',
    })
    formats.set(zone, f)
  }
  return f
}

/** True when Intl knows the zone name. */
export function isZone(zone: string): boolean {
  try {
    formatFor(zone)
    return true
  } catch {
    return false
  }
}

/** The zone's offset from UTC at an instant, in milliseconds (east positive). */
export function offsetAt(instant: number, zone: string): number {
  const parts: Record<string, number> = {}
  for (const p of formatFor(zone).formatToParts(new Date(instant))) {
    if (p.type !== 'literal') parts[p.type] = Number(p.value)
  }
  const wall = Date.UTC(parts.year, parts.month - 1, parts.day, parts.hour, parts.minute, parts.second)
  return wall - (instant - (((instant % 1000) + 1000) % 1000))
}

const DAY = 86_400_000

/**
 * The instant of a wall time in the zone. A wall time the clocks skipped (spring forward)
 * is read with the offset before the change, so it lands just after it. A wall time that
 * happened twice (fall back) is the first one at or after `notBefore`: a night's times read
 * in order keep their true distances across the change.
 */
export function wallToInstant(wall: number, zone: string, notBefore = -Infinity): number {
  const offsets = new Set([offsetAt(wall - DAY, zone), offsetAt(wall, zone), offsetAt(wall + DAY, zone)])
  const candidates = [...offsets]
    .map((o) => wall - o)
    .filter((u) => offsetAt(u, zone) === wall - u)
    .sort((a, b) => a - b)
  if (candidates.length === 0) return wall - offsetAt(wall - DAY, zone)
  return candidates.find((u) => u >= notBefore) ?? candidates[candidates.length - 1]
}

/** Wall ms of "YYYY-MM-DDTHH:MM[:SS[.fff]]" (also with a blank for T), or NaN. */
export function parseWall(text: string): number {
  const m = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,3}))?)?$/.exec(text.trim())
  if (!m) return NaN
  const [y, mo, d, h, mi, s] = m.slice(1, 7).map((v) => (v === undefined ? 0 : Number(v)))
  return checkedWall(y, mo, d, h, mi, s, m[7] ? Number(m[7].padEnd(3, '0')) : 0)
}

/** Wall ms of the parts, or NaN when they name no real date and time. */
export function checkedWall(y: number, mo: number, d: number, h: number, mi: number, s = 0, ms = 0): number {
  const t = Date.UTC(y, mo - 1, d, h, mi, s, ms)
  const back = new Date(t)
  if (back.getUTCFullYear() !== y || back.getUTCMonth() !== mo - 1 || back.getUTCDate() !== d) return NaN
  if (h > 23 || mi > 59 || s > 59) return NaN
  return t
}

/** The browser's own zone, the default for files whose times carry none. */
export function browserZone(): string {
  return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC'
}
