// What both home layouts derive from the clock.

/** The greeting word for a local hour (0–23). */
export function greetingWord(hour: number): string {
  if (hour < 5) return '夜深了'
  if (hour < 11) return '早上好'
  if (hour < 14) return '中午好'
  if (hour < 18) return '下午好'
  return '晚上好'
}

/** Today's long local date, e.g. 2025年3月8日星期六. */
export function longDate(d: Date): string {
  return d.toLocaleDateString('zh-CN', { year: 'numeric', month: 'long', day: 'numeric', weekday: 'long' })
}
