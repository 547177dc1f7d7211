// Apple Health's export.xml, read as a stream of bytes: only the sleep analysis <Record>
// elements are picked out and decoded, so a file of hundreds of megabytes (mostly heart rate
// and steps) never sits in memory, not even as text. Records are grouped per source into
// sessions.
import { ImportFileError, MAX_SESSION_MS, session, type ServiceStage, type SleepSession, type Span } from './sessions'

export const APPLE_ORIGIN = 'com.apple.health'
const encode = (text: string) => new TextEncoder().encode(text)
const SLEEP_TYPE = encode('"HKCategoryTypeIdentifierSleepAnalysis"')
// Boyer-Moore-Horspool: how far the pattern may move on by the byte under its last place.
const SKIP = (() => {
  const t = new Uint8Array(256).fill(SLEEP_TYPE.length)
  for (let i = 0; i < SLEEP_TYPE.length - 1; i++) t[SLEEP_TYPE[i]] = SLEEP_TYPE.length - 1 - i
  return t
})()
const RECORD = encode('<Record')
const LT = 0x3c
const GT = 0x3e
// Apple's document element comes after its DTD, well inside the first megabyte.
const HEAD_BYTES = 1 << 20
// Records of one source closer than this belong to one sleep: an hour awake unrecorded
// in the night still gives one session (the service links fragments to one night anyway).
const SAME_SLEEP_GAP = 3_600_000

/** Apple's sleep values and the service's stage each becomes; in bed is no stage of its own. */
export const APPLE_STAGES: Record<string, ServiceStage | null> = {
  HKCategoryValueSleepAnalysisInBed: null,
  HKCategoryValueSleepAnalysisAsleep: 'sleeping',
  HKCategoryValueSleepAnalysisAsleepUnspecified: 'sleeping',
  HKCategoryValueSleepAnalysisAwake: 'awake',
  HKCategoryValueSleepAnalysisAsleepCore: 'light',
  HKCategoryValueSleepAnalysisAsleepDeep: 'deep',
  HKCategoryValueSleepAnalysisAsleepREM: 'rem',
}

interface AppleRecord {
  source: string
  device: string
  start: number
  end: number
  stage: ServiceStage | null
}

const ENTITIES: Record<string, string> = { lt: '<', gt: '>', amp: '&', quot: '"', apos: "'" }

function unescapeXml(text: string): string {
  return text.replace(/&(#x[0-9a-fA-F]+|#\d+|\w+);/g, (all, name: string) => {
    if (name[0] === '#') {
      const code = name[1] === 'x' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10)
      return code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : all
    }
    return ENTITIES[name] ?? all
  })
}

function attributes(tag: string): Record<string, string> {
  const out: Record<string, string> = {}
  for (const m of tag.matchAll(/([\w:]+)\s*=\s*(?:"([^"]*)"|'([^']*)')/g)) out[m[1]] = unescapeXml(m[2] ?? m[3])
  return out
}

/** "2023-01-01 23:00:00 +0100", Apple's date form with the record's own offset. */
export function parseAppleDate(text: string | undefined): number {
  const m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2}) ?([+-])(\d{2}):?(\d{2})$/.exec(text?.trim() ?? '')
  if (!m) return NaN
  const [y, mo, d, h, mi, s] = m.slice(1, 7).map(Number)
  const wall = Date.UTC(y, mo - 1, d, h, mi, s)
  if (new Date(wall).getUTCDate() !== d || h > 23 || mi > 59 || s > 59) return NaN
  const offset = (Number(m[8]) * 60 + Number(m[9])) * 60_000
  return m[7] === '+' ? wall - offset : wall + offset
}

// "<<HKDevice: 0x…>, name:Apple Watch, manufacturer:Apple Inc., model:Watch, …>"
function deviceName(device: string | undefined): string {
  return /(?:^|[<,]\s*)name:([^,>]+)/.exec(device ?? '')?.[1].trim() ?? ''
}

function findSleepType(buf: Uint8Array, from: number): number {
  const last = SLEEP_TYPE.length - 1
  for (let i = from; i + last < buf.length; ) {
    const c = buf[i + last]
    if (c === SLEEP_TYPE[last]) {
      let j = last - 1
      while (j >= 0 && buf[i + j] === SLEEP_TYPE[j]) j--
      if (j < 0) return i
    }
    i += SKIP[c]
  }
  return -1
}

function isRecordTag(buf: Uint8Array, open: number): boolean {
  for (let i = 0; i < RECORD.length; i++) if (buf[open + i] !== RECORD[i]) return false
  const next = buf[open + RECORD.length]
  return next === 0x20 || next === 0x09 || next === 0x0a || next === 0x0d
}

/** Feed it the file's bytes in pieces of any size; `sessions()` groups what it found. */
export class AppleSleepScanner {
  private carry = new Uint8Array(0)
  private records: AppleRecord[] = []
  private names = new Map<string, string>()
  private kept = new Set<string>()
  private seen = 0
  private utf8 = new TextDecoder()
  sawHealthData = false

  push(chunk: Uint8Array): void {
    let buf = chunk
    if (this.carry.length) {
      buf = new Uint8Array(this.carry.length + chunk.length)
      buf.set(this.carry)
      buf.set(chunk, this.carry.length)
    }
    if (!this.sawHealthData && this.seen < HEAD_BYTES) {
      this.sawHealthData = new TextDecoder('latin1').decode(buf).includes('<HealthData')
    }
    this.seen += chunk.length
    let pos = 0
    for (;;) {
      const hit = findSleepType(buf, pos)
      if (hit < 0) break
      const open = buf.lastIndexOf(LT, hit)
      const close = buf.indexOf(GT, hit)
      if (close < 0) {
        this.carry = buf.slice(Math.max(pos, open < 0 ? hit : open))
        return
      }
      if (open >= pos && isRecordTag(buf, open)) this.take(this.utf8.decode(buf.subarray(open, close + 1)))
      pos = close + 1
    }
    // Kept for the next piece: the tag in progress, and the pattern's first bytes if cut.
    const lastOpen = buf.lastIndexOf(LT)
    const keep = Math.min(lastOpen < 0 ? buf.length : lastOpen, buf.length - (SLEEP_TYPE.length - 1))
    this.carry = buf.slice(Math.max(pos, keep))
  }

  // A name kept as a string of its own, not a view into the tag it came from.
  private name(text: string): string {
    let kept = this.names.get(text)
    if (kept === undefined) {
      kept = JSON.parse(JSON.stringify(text)) as string
      this.names.set(kept, kept)
    }
    return kept
  }

  private take(tag: string): void {
    const a = attributes(tag)
    if (a.type !== 'HKCategoryTypeIdentifierSleepAnalysis') return
    const start = parseAppleDate(a.startDate)
    const end = parseAppleDate(a.endDate)
    if (Number.isNaN(start) || Number.isNaN(end)) {
      throw new ImportFileError(`文件有误：一条 Apple 健康睡眠记录的时间无法读取（${a.startDate ?? ''}）`)
    }
    if (end <= start) return  // a zero-length mark says nothing about the night
    const value = a.value ?? ''
    const stage = value in APPLE_STAGES ? APPLE_STAGES[value] : 'unknown'
    // Health writes a record again when a device syncs it twice; one copy says it all.
    const key = `${a.sourceName}|${start}|${end}|${value}`
    if (this.kept.has(key)) return
    this.kept.add(key)
    this.records.push({ source: this.name(a.sourceName ?? ''), device: this.name(deviceName(a.device)), start, end, stage })
  }

  /** True when what was fed so far ends the document: the closing tag is in what is kept. */
  get complete(): boolean {
    return new TextDecoder('latin1').decode(this.carry).includes('</HealthData>')
  }

  get count(): number {
    return this.records.length
  }

  sessions(): SleepSession[] {
    const bySource = new Map<string, AppleRecord[]>()
    for (const r of this.records) {
      const list = bySource.get(r.source) ?? []
      list.push(r)
      bySource.set(r.source, list)
    }
    const out: SleepSession[] = []
    for (const [source, records] of bySource) {
      records.sort((x, y) => x.start - y.start || x.end - y.end)
      let group: AppleRecord[] = []
      let end = -Infinity
      const flush = () => {
        if (group.length) out.push(appleSession(source, group))
        group = []
      }
      for (const r of records) {
        const fits = group.length > 0 && r.start <= end + SAME_SLEEP_GAP && Math.max(end, r.end) - group[0].start <= MAX_SESSION_MS
        if (!fits) {
          flush()
          end = -Infinity
        }
        group.push(r)
        end = Math.max(end, r.end)
      }
      flush()
    }
    return out.sort((x, y) => x.start_at.localeCompare(y.start_at))
  }
}

function appleSession(source: string, records: AppleRecord[]): SleepSession {
  const start = records[0].start
  const end = Math.max(...records.map((r) => r.end))
  let spans: Span[] = records.filter((r) => r.stage).map((r) => ({ stage: r.stage!, start: r.start, end: r.end }))
  // Only "in bed" (a phone's bedtime, no watch): the service would count a session without
  // stages as sleep throughout, so it is marked as time of unknown state instead.
  if (spans.length === 0) spans = records.map((r) => ({ stage: 'unknown', start: r.start, end: r.end }))
  const device = records.find((r) => r.device)?.device || source
  return session(`apple:${source.slice(0, 200)}:${new Date(start).toISOString()}`, APPLE_ORIGIN, device.slice(0, 200), start, end, spans)
}

/** Reads a whole export.xml stream of bytes. */
export async function readAppleStream(
  bytes: ReadableStream<Uint8Array>,
  onProgress?: (records: number) => void,
  signal?: AbortSignal,
): Promise<SleepSession[]> {
  const scanner = new AppleSleepScanner()
  const reader = bytes.getReader()
  for (;;) {
    // A file given up on is read no further.
    if (signal?.aborted) {
      await reader.cancel()
      throw signal.reason
    }
    const { done, value } = await reader.read()
    if (done) break
    scanner.push(value)
    onProgress?.(scanner.count)
  }
  if (!scanner.sawHealthData) throw new ImportFileError('文件有误：这不是 Apple 健康的导出文件（缺少 HealthData）')
  // A cut-off export would silently lose its newest nights.
  if (!scanner.complete) throw new ImportFileError('文件不完整：Apple 健康的导出文件在结尾前中断了')
  return scanner.sessions()
}
