import { describe, expect, it } from 'vitest'
import {
  formatDate,
  formatDateTime,
  formatDay,
  formatLongDate,
  formatLongDay,
  formatMinutes,
  formatTime,
  localDay,
  localInputToIso,
  toLocalInput,
  writtenClock,
} from './format'

describe('formatMinutes', () => {
  it.each<[number | null | undefined, string]>([
    [null, '—'],
    [undefined, '—'],
    [0, '0m'],
    [59, '59m'],
    [60, '1h 0m'],
    [125, '2h 5m'],
    [600, '10h 0m'],
    [-20, '-20m'],
    [-75, '-1h 15m'],
  ])('formatMinutes(%j) is %s', (minutes, text) => {
    expect(formatMinutes(minutes)).toBe(text)
  })
})

describe('dates in zh-CN local time', () => {
  it.each([
    ['2025-03-08T15:05:00.000Z', '3月8日周六', '23:05', '3月8日 23:05'],
    ['2025-03-08T17:07:00.000Z', '3月9日周日', '01:07', '3月9日 01:07'],
    ['2024-12-31T16:00:00.000Z', '1月1日周三', '00:00', '1月1日 00:00'],
  ])('shows %s as %s, %s and %s', (iso, date, time, dateTime) => {
    expect(formatDate(iso)).toBe(date)
    expect(formatTime(iso)).toBe(time)
    expect(formatDateTime(iso)).toBe(dateTime)
  })

  it('writes the long date of a Date', () => {
    expect(formatLongDate(new Date(2025, 2, 8, 23, 35))).toBe('2025年3月8日星期六')
  })

  it("matches Intl's zh-CN texts on every day of a leap year, from midnight to the last minute", () => {
    const intl = (options: Intl.DateTimeFormatOptions) => new Intl.DateTimeFormat('zh-CN', options)
    const time: Intl.DateTimeFormatOptions = { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }
    const pairs: [(t: Date) => string, Intl.DateTimeFormat][] = [
      [formatDate, intl({ month: 'short', day: 'numeric', weekday: 'short' })],
      [formatTime, intl(time)],
      [formatDateTime, intl({ month: 'short', day: 'numeric', ...time })],
      [formatLongDate, intl({ year: 'numeric', month: 'long', day: 'numeric', weekday: 'long' })],
    ]
    for (let day = 0; day < 366; day++) {
      for (const [hour, minute] of [[0, 0], [9, 5], [23, 59]]) {
        const d = new Date(2024, 0, 1 + day, hour, minute)
        for (const [ours, theirs] of pairs) expect(ours(d)).toBe(theirs.format(d))
      }
    }
  })

  it('answers the text of an invalid date instead of throwing', () => {
    expect(formatTime('garbage')).toBe('Invalid Date')
  })
})

describe('calendar dates as the service writes them', () => {
  it("names every day of a leap year with Intl's zh-CN weekday, whatever the local zone", () => {
    const weekday = new Intl.DateTimeFormat('zh-CN', { weekday: 'short', timeZone: 'UTC' })
    for (let t = Date.UTC(2024, 0, 1); t < Date.UTC(2025, 0, 1); t += 86_400_000) {
      const d = new Date(t)
      const day = d.toISOString().slice(0, 10)
      expect(formatDay(day)).toBe(`${d.getUTCMonth() + 1}月${d.getUTCDate()}日 ${weekday.format(d)}`)
    }
  })

  it('writes the long form, the local day of a Date, and the clock a time was written with', () => {
    expect(formatLongDay('2025-03-08')).toBe('2025年3月8日')
    // In UTC+8, 15:30Z is 23:30 on the 8th and 16:30Z already the 9th.
    expect(localDay(new Date('2025-03-08T15:30:00.000Z'))).toBe('2025-03-08')
    expect(localDay(new Date('2025-03-08T16:30:00.000Z'))).toBe('2025-03-09')
    expect([writtenClock('2025-03-08T23:05:00+08:00'), writtenClock(null)]).toEqual(['23:05', '—'])
  })
})

describe('local date-time input values', () => {
  it('round-trips an instant to the minute through local time', () => {
    expect(toLocalInput('2025-03-08T15:05:42.000Z')).toBe('2025-03-08T23:05')
    expect(localInputToIso('2025-03-08T23:05')).toBe('2025-03-08T15:05:00.000Z')
  })

  it('refuses an empty value', () => {
    expect(() => localInputToIso('')).toThrow(RangeError)
  })
})
