// Fitbit's sleep logs (sleep-YYYY-MM-DD.json of a data export, or the web API's
// {"sleep": [...]}): local times without an offset, read in the zone the person picks.
import { ImportFileError, plausible, session, type ServiceStage, type SleepSession, type Span } from './sessions'
import { parseWall, wallToInstant } from './zone'

export const FITBIT_ORIGIN = 'com.fitbit.FitbitMobile'

/**
 * Fitbit's levels and the service's stages. Stage logs have wake/light/deep/rem; classic
 * logs asleep/restless/awake, where Fitbit leaves restless time out of minutesAsleep, so
 * it counts as waking here too.
 */
export const FITBIT_STAGES: Record<string, ServiceStage> = {
  wake: 'awake',
  light: 'light',
  deep: 'deep',
  rem: 'rem',
  asleep: 'sleeping',
  restless: 'awake',
  awake: 'awake',
}

interface Level {
  dateTime?: unknown
  level?: unknown
  seconds?: unknown
}

function wrong(n: number, what: string): ImportFileError {
  return new ImportFileError(`文件有误：第 ${n} 条 Fitbit 睡眠记录${what}`)
}

/** The logs of a parsed file, or null when the JSON is not Fitbit's shape at all. */
export function fitbitLogs(json: unknown): unknown[] | null {
  const list = Array.isArray(json) ? json : (json as { sleep?: unknown } | null)?.sleep
  if (!Array.isArray(list)) return null
  const looks = (x: unknown) => typeof x === 'object' && x !== null && 'logId' in x && 'startTime' in x
  return list.length === 0 || looks(list[0]) ? list : null
}

// Each run of levels is in time order, one level starting where the one before ends: a wall
// time the fall-back change repeats is the occurrence at (or just before) that end, so every
// level keeps its true place.
const LEVEL_SLACK = 15 * 60_000
function levelSpans(levels: unknown, zone: string, from: number, n: number): Span[] {
  if (!Array.isArray(levels)) return []
  const spans: Span[] = []
  let last = from
  for (const l of levels as Level[]) {
    const wall = typeof l?.dateTime === 'string' ? parseWall(l.dateTime) : NaN
    const seconds = Number(l?.seconds)
    if (Number.isNaN(wall) || !Number.isFinite(seconds) || seconds < 0) throw wrong(n, '的分期数据无法读取')
    const start = wallToInstant(wall, zone, last - LEVEL_SLACK)
    last = start + seconds * 1000
    spans.push({ stage: FITBIT_STAGES[String(l.level)] ?? 'unknown', start, end: last })
  }
  return spans
}

export function readFitbit(logs: unknown[], zone: string): SleepSession[] {
  return logs.map((item, i) => {
    const n = i + 1
    const log = item as Record<string, any>
    if (typeof log !== 'object' || log === null) throw wrong(n, '不是一个对象')
    const id = log.logId
    if ((typeof id !== 'number' && typeof id !== 'string') || String(id) === '') throw wrong(n, '缺少 logId')
    const startWall = typeof log.startTime === 'string' ? parseWall(log.startTime) : NaN
    const endWall = typeof log.endTime === 'string' ? parseWall(log.endTime) : NaN
    if (Number.isNaN(startWall) || Number.isNaN(endWall)) throw wrong(n, '的 startTime 或 endTime 无法读取')
    const start = wallToInstant(startWall, zone)
    const end = wallToInstant(endWall, zone, start)
    if (!plausible(start, end)) throw wrong(n, '的时长不合理（结束早于开始或超过 24 小时）')
    const spans = [
      ...levelSpans(log.levels?.data, zone, start, n),
      // Short wakes (of three minutes or less) lie over the stages; waking wins where both are.
      ...levelSpans(log.levels?.shortData, zone, start, n),
    ]
    return session(`fitbit:${id}`, FITBIT_ORIGIN, 'Fitbit', start, end, spans)
  })
}
