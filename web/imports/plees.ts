// Plees Tracker's CSV export: sid,start,stop,rating,comment[,wakes], times in epoch ms.
import { parseCsv } from './csv'
import { ImportFileError, plausible, session, type SleepSession } from './sessions'

export const PLEES_ORIGIN = 'hu.vmiklos.plees_tracker'

export function isPlees(firstLine: string): boolean {
  return /^"?sid"?,"?start"?,"?stop"?(,|$)/.test(firstLine.replace(/^\uFEFF/, '').trim())
}

export function readPlees(text: string): SleepSession[] {
  const [head, ...rows] = parseCsv(text)
  const at = (name: string) => head.indexOf(name)
  const [sid, start, stop] = [at('sid'), at('start'), at('stop')]
  return rows.map((row, i) => {
    const a = Number(row[start])
    const b = Number(row[stop])
    if (!/^\d+$/.test(row[start] ?? '') || !/^\d+$/.test(row[stop] ?? '') || !plausible(a, b)) {
      throw new ImportFileError(`文件有误：Plees Tracker 第 ${i + 2} 行的 start 或 stop 不是合理的时间`)
    }
    // The sid is the app's row number, which a reinstall starts again: the start keeps it apart.
    return session(`plees:${row[sid]}:${a}`, PLEES_ORIGIN, '', a, b, [])
  })
}
