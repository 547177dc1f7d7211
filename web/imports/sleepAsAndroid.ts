// Sleep as Android's sleep-export.csv: every record is a header row (Id,Tz,From,To,…, then a
// column per graph point and per event) and a values row, sometimes a third row of noise
// levels. From and To are wall times of the record's own zone; events carry epoch ms.
import { parseCsv } from './csv'
import { ImportFileError, plausible, session, type ServiceStage, type SleepSession, type Span } from './sessions'
import { checkedWall, isZone, wallToInstant } from './zone'

export const SLEEP_AS_ANDROID_ORIGIN = 'com.urbandroid.sleep'

/** The events that open and close a stage, and the service's stage each gives. */
export const SAA_STAGES: Record<string, ServiceStage> = {
  DEEP: 'deep',
  LIGHT: 'light',
  REM: 'rem',
  AWAKE: 'awake',
}

export function isSleepAsAndroid(firstLine: string): boolean {
  return /^"?Id"?,"?Tz"?,"?From"?,"?To"?(,|$)/.test(firstLine.replace(/^\uFEFF/, '').trim())
}

// "09. 08. 2014 22:33", the app's date form.
function parseSaaDate(text: string): number {
  const m = /^(\d{1,2})\. ?(\d{1,2})\. ?(\d{4}) (\d{1,2}):(\d{2})$/.exec(text.trim())
  return m ? checkedWall(Number(m[3]), Number(m[2]), Number(m[1]), Number(m[4]), Number(m[5])) : NaN
}

// A zone name, or the fixed offsets ("GMT+01:00") some phones report.
function zoneReader(tz: string): ((wall: number, notBefore?: number) => number) | null {
  const fixed = /^(?:GMT|UTC)?([+-])(\d{1,2}):?(\d{2})?$/.exec(tz.trim())
  if (fixed) {
    const off = (Number(fixed[2]) * 60 + Number(fixed[3] ?? 0)) * 60_000 * (fixed[1] === '+' ? 1 : -1)
    return (wall) => wall - off
  }
  if (!isZone(tz)) return null
  return (wall, notBefore) => wallToInstant(wall, tz, notBefore)
}

function stageSpans(events: string[]): Span[] {
  const marks = events
    .map((e) => /^([A-Z_]+)_(START|END)-(\d+)(?:-.*)?$/.exec(e.trim()))
    .filter((m): m is RegExpExecArray => m !== null && m[1] in SAA_STAGES)
    .map((m) => ({ kind: m[1], start: m[2] === 'START', at: Number(m[3]) }))
    .sort((a, b) => a.at - b.at)
  const open = new Map<string, number>()
  const spans: Span[] = []
  for (const m of marks) {
    if (m.start) {
      if (!open.has(m.kind)) open.set(m.kind, m.at)
    } else if (open.has(m.kind)) {
      spans.push({ stage: SAA_STAGES[m.kind], start: open.get(m.kind)!, end: m.at })
      open.delete(m.kind)
    }
  }
  return spans
}

export function readSleepAsAndroid(text: string): SleepSession[] {
  const out: SleepSession[] = []
  let header: string[] | null = null
  let line = 0
  for (const row of parseCsv(text)) {
    line++
    if (row[0] === 'Id') {
      header = row
      continue
    }
    if (!/^\d+$/.test(row[0] ?? '') || !header) continue  // the noise row, or anything else
    const col = (name: string) => row[header!.indexOf(name)] ?? ''
    const wrong = (what: string) => new ImportFileError(`文件有误：Sleep as Android 第 ${line} 行${what}`)
    const read = zoneReader(col('Tz'))
    if (!read) throw wrong(`的时区“${col('Tz')}”无法识别`)
    const fromWall = parseSaaDate(col('From'))
    const toWall = parseSaaDate(col('To'))
    if (Number.isNaN(fromWall) || Number.isNaN(toWall)) throw wrong('的 From 或 To 无法读取')
    const start = read(fromWall)
    const end = read(toWall, start)
    if (!plausible(start, end)) throw wrong('的时长不合理（结束早于开始或超过 24 小时）')
    const events = row.filter((_, i) => header![i] === 'Event')
    out.push(session(`sleep-as-android:${row[0]}`, SLEEP_AS_ANDROID_ORIGIN, '', start, end, stageSpans(events)))
  }
  return out
}
