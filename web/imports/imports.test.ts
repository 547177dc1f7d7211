// @vitest-environment node
// Every file here is written by the test in the format's published shape; none is a person's.
import { deflateRawSync } from 'node:zlib'
import { describe, expect, it } from 'vitest'
import { AppleSleepScanner } from './apple'
import { openSleepFile, type ImportFormat } from './read'
import type { SleepSession } from './sessions'
import { wallToInstant } from './zone'

// ---- file builders -------------------------------------------------------------------------

interface AppleRec {
  source?: string
  device?: string
  value: string
  start: string
  end: string
  type?: string
}

function appleXml(records: AppleRec[], { complete = true } = {}): string {
  const head = `<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE HealthData [
<!ELEMENT HealthData (ExportDate,Me,(Record|Correlation|Workout|ActivitySummary)*)>
<!ATTLIST Record type CDATA #REQUIRED sourceName CDATA #REQUIRED startDate CDATA #REQUIRED>
]>
<HealthData locale="de_DE">
 <ExportDate value="2025-04-01 08:00:00 +0200"/>
 <Me HKCharacteristicTypeIdentifierBiologicalSex="HKBiologicalSexNotSet"/>
 <Record type="HKQuantityTypeIdentifierHeartRate" sourceName="Uhr" unit="count/min" startDate="2025-03-29 22:00:00 +0100" endDate="2025-03-29 22:00:00 +0100" value="61"/>
`
  const body = records
    .map((r) => {
      const device = r.device ? ` device="&lt;&lt;HKDevice: 0x28&gt;, name:${r.device}, manufacturer:Apple Inc., model:Watch, hardware:Watch6,2&gt;"` : ''
      return ` <Record type="${r.type ?? 'HKCategoryTypeIdentifierSleepAnalysis'}" sourceName="${r.source ?? 'Annas Apple&#160;Watch'}" sourceVersion="9.0"${device} creationDate="${r.end}" startDate="${r.start}" endDate="${r.end}" value="HKCategoryValueSleepAnalysis${r.value}">
  <MetadataEntry key="HKTimeZone" value="Europe/Berlin"/>
 </Record>
 <Record type="HKQuantityTypeIdentifierStepCount" sourceName="Telefon" unit="count" startDate="${r.start}" endDate="${r.end}" value="12"/>
`
    })
    .join('')
  return head + body + (complete ? '</HealthData>\n' : '')
}

// A zip in the published layout: local headers, data, central directory, end record.
function zip(entries: { name: string; text: string }[]): Uint8Array {
  const parts: Buffer[] = []
  const central: Buffer[] = []
  let offset = 0
  for (const e of entries) {
    const name = Buffer.from(e.name)
    const raw = Buffer.from(e.text)
    const data = deflateRawSync(raw)
    const local = Buffer.alloc(30)
    local.writeUInt32LE(0x04034b50, 0)
    local.writeUInt16LE(20, 4)
    local.writeUInt16LE(8, 8)
    local.writeUInt32LE(data.length, 18)
    local.writeUInt32LE(raw.length, 22)
    local.writeUInt16LE(name.length, 26)
    const dir = Buffer.alloc(46)
    dir.writeUInt32LE(0x02014b50, 0)
    dir.writeUInt16LE(20, 6)
    dir.writeUInt16LE(8, 10)
    dir.writeUInt32LE(data.length, 20)
    dir.writeUInt32LE(raw.length, 24)
    dir.writeUInt16LE(name.length, 28)
    dir.writeUInt32LE(offset, 42)
    parts.push(local, name, data)
    central.push(dir, name)
    offset += local.length + name.length + data.length
  }
  const dirBytes = Buffer.concat(central)
  const end = Buffer.alloc(22)
  end.writeUInt32LE(0x06054b50, 0)
  end.writeUInt16LE(entries.length, 8)
  end.writeUInt16LE(entries.length, 10)
  end.writeUInt32LE(dirBytes.length, 12)
  end.writeUInt32LE(offset, 16)
  return new Uint8Array(Buffer.concat([...parts, dirBytes, end]))
}

const fitbitLevel = (dateTime: string, level: string, seconds: number) => ({ dateTime, level, seconds })

function fitbitLog(logId: number, startTime: string, endTime: string, data: object[], shortData: object[] = [], type = 'stages') {
  return { logId, dateOfSleep: endTime.slice(0, 10), startTime, endTime, duration: 0, type, mainSleep: true, levels: { summary: {}, data, shortData } }
}

const SAA_HEAD = 'Id,Tz,From,To,Sched,Hours,Rating,Comment,Framerate,Snore,Noise,Cycles,DeepSleep,LenAdjust,Geo,"23:30","23:40"'

function saaRecord(id: string, tz: string, from: string, to: string, comment: string, events: string[]): string {
  const values = [id, tz, from, to, to, '7.5', '4.0', comment, '10000', '-1', '-1.0', '3', '0.4', '0', '', '0.2', '0.3', ...events]
  const quoted = values.map((v) => `"${v.replaceAll('"', '""')}"`).join(',')
  const noise = ',,,,,,,,,,,,,,,"0.1","0.2"'
  return `${SAA_HEAD}${',Event'.repeat(events.length)}\n${quoted}\n${noise}\n`
}

function file(content: string | Uint8Array, name: string): File {
  return new File([content as BlobPart], name)
}

async function read(content: string | Uint8Array, zone = 'Europe/Berlin', name = 'anything.bin') {
  const opened = await openSleepFile(file(content, name))
  return { format: opened.format, sessions: await opened.read(zone) }
}

const brief = (s: SleepSession) => ({
  id: s.external_id,
  from: s.start_at,
  to: s.end_at,
  stages: s.stages.map((st) => `${st.stage} ${st.start_at.slice(11, 16)}-${st.end_at.slice(11, 16)}`),
})

// ---- cases -----------------------------------------------------------------------------

interface Case {
  name: string
  content: () => string | Uint8Array
  zone?: string
  format: ImportFormat
  expect: (sessions: SleepSession[]) => void
}

const watch = { source: 'Annas Apple\u00a0Watch', device: 'Apple Watch' }

const cases: Case[] = [
  {
    name: 'Apple: a watch night across the spring change, every stage, each record with its own offset',
    format: 'apple',
    content: () =>
      appleXml([
        { ...watch, value: 'InBed', start: '2025-03-29 23:20:00 +0100', end: '2025-03-30 06:40:00 +0200' },
        { ...watch, value: 'AsleepCore', start: '2025-03-29 23:30:00 +0100', end: '2025-03-30 01:00:00 +0100' },
        { ...watch, value: 'AsleepDeep', start: '2025-03-30 01:00:00 +0100', end: '2025-03-30 03:30:00 +0200' },
        { ...watch, value: 'Awake', start: '2025-03-30 03:30:00 +0200', end: '2025-03-30 03:40:00 +0200' },
        { ...watch, value: 'AsleepREM', start: '2025-03-30 03:40:00 +0200', end: '2025-03-30 05:00:00 +0200' },
        { ...watch, value: 'AsleepUnspecified', start: '2025-03-30 05:00:00 +0200', end: '2025-03-30 06:30:00 +0200' },
      ]),
    expect: (s) => {
      expect(s.map(brief)).toEqual([
        {
          id: 'apple:Annas Apple\u00a0Watch:2025-03-29T22:20:00.000Z',
          from: '2025-03-29T22:20:00.000Z',
          to: '2025-03-30T04:40:00.000Z', // 7 h 20 min, one hour less on the clock face
          stages: ['light 22:30-00:00', 'deep 00:00-01:30', 'awake 01:30-01:40', 'rem 01:40-03:00', 'sleeping 03:00-04:30'],
        },
      ])
      expect(s[0]).toMatchObject({ origin_package: 'com.apple.health', device_model: 'Apple Watch' })
    },
  },
  {
    name: 'Apple: a sleep after midnight, a phone with only in bed, per source, the same record twice, a nap apart',
    format: 'apple',
    content: () =>
      appleXml([
        { source: 'iPhone', value: 'InBed', start: '2025-06-02 00:30:00 +0200', end: '2025-06-02 07:00:00 +0200' },
        { ...watch, value: 'AsleepCore', start: '2025-06-02 00:40:00 +0200', end: '2025-06-02 06:50:00 +0200' },
        { ...watch, value: 'AsleepCore', start: '2025-06-02 00:40:00 +0200', end: '2025-06-02 06:50:00 +0200' },
        { ...watch, value: 'AsleepCore', start: '2025-06-02 14:00:00 +0200', end: '2025-06-02 14:30:00 +0200' },
        { ...watch, type: 'HKCategoryTypeIdentifierMindfulSession', value: 'NotApplicable', start: '2025-06-02 20:00:00 +0200', end: '2025-06-02 20:10:00 +0200' },
      ]),
    expect: (s) => {
      expect(s.map(brief)).toEqual([
        { id: 'apple:iPhone:2025-06-01T22:30:00.000Z', from: '2025-06-01T22:30:00.000Z', to: '2025-06-02T05:00:00.000Z', stages: ['unknown 22:30-05:00'] },
        { id: 'apple:Annas Apple\u00a0Watch:2025-06-01T22:40:00.000Z', from: '2025-06-01T22:40:00.000Z', to: '2025-06-02T04:50:00.000Z', stages: ['light 22:40-04:50'] },
        { id: 'apple:Annas Apple\u00a0Watch:2025-06-02T12:00:00.000Z', from: '2025-06-02T12:00:00.000Z', to: '2025-06-02T12:30:00.000Z', stages: ['light 12:00-12:30'] },
      ])
      expect(s[0].device_model).toBe('iPhone')
    },
  },
  {
    name: 'Apple: export.zip, export.xml read beside the clinical copy',
    format: 'apple',
    content: () =>
      zip([
        { name: 'apple_health_export/export_cda.xml', text: '<ClinicalDocument/>' },
        { name: 'apple_health_export/export.xml', text: appleXml([{ ...watch, value: 'AsleepDeep', start: '2025-01-10 23:00:00 -0500', end: '2025-01-11 06:00:00 -0500' }]) },
      ]),
    expect: (s) => expect(s.map((x) => [x.start_at, x.end_at])).toEqual([['2025-01-11T04:00:00.000Z', '2025-01-11T11:00:00.000Z']]),
  },
  {
    name: 'Apple: an export without sleep',
    format: 'apple',
    content: () => appleXml([]),
    expect: (s) => expect(s).toEqual([]),
  },
  {
    name: 'Fitbit: a stages log across the spring change, read in the chosen zone, short wakes over the stages',
    format: 'fitbit',
    content: () =>
      JSON.stringify([
        fitbitLog(
          26589710670,
          '2025-03-29T23:30:00.000',
          '2025-03-30T07:00:00.000',
          [
            fitbitLevel('2025-03-29T23:30:00.000', 'wake', 600),
            fitbitLevel('2025-03-29T23:40:00.000', 'light', 9000), // to 02:10 summer time
            fitbitLevel('2025-03-30T03:10:00.000', 'deep', 3600),
            fitbitLevel('2025-03-30T04:10:00.000', 'rem', 10200),
          ],
          [fitbitLevel('2025-03-30T05:00:00.000', 'wake', 60)],
        ),
      ]),
    expect: (s) =>
      expect(s.map(brief)).toEqual([
        {
          id: 'fitbit:26589710670',
          from: '2025-03-29T22:30:00.000Z',
          to: '2025-03-30T05:00:00.000Z',
          stages: ['awake 22:30-22:40', 'light 22:40-01:10', 'deep 01:10-02:10', 'rem 02:10-05:00', 'awake 03:00-03:01'],
        },
      ]),
  },
  {
    name: 'Fitbit: a classic log across the autumn change in New York, the repeated hour in order',
    format: 'fitbit',
    zone: 'America/New_York',
    content: () =>
      JSON.stringify([
        fitbitLog(
          1001,
          '2025-11-01T23:00:00.000',
          '2025-11-02T07:00:00.000',
          [
            fitbitLevel('2025-11-01T23:00:00.000', 'asleep', 9000), // to 01:30 daylight time
            fitbitLevel('2025-11-02T01:30:00.000', 'restless', 3600), // to 01:30 standard time
            fitbitLevel('2025-11-02T01:30:00.000', 'awake', 600),
            fitbitLevel('2025-11-02T01:40:00.000', 'asleep', 19800),
          ],
          [],
          'classic',
        ),
      ]),
    expect: (s) =>
      expect(s.map(brief)).toEqual([
        {
          id: 'fitbit:1001',
          from: '2025-11-02T03:00:00.000Z',
          to: '2025-11-02T12:00:00.000Z', // nine hours, the clock face says eight
          stages: ['sleeping 03:00-05:30', 'awake 05:30-06:30', 'awake 06:30-06:40', 'sleeping 06:40-12:10'],
        },
      ]),
  },
  {
    name: 'Fitbit: the web API shape, a sleep after midnight in Shanghai',
    format: 'fitbit',
    zone: 'Asia/Shanghai',
    content: () => JSON.stringify({ sleep: [fitbitLog(7, '2025-05-06T00:30:00.000', '2025-05-06T07:00:00.000', [])] }),
    expect: (s) => expect(s.map(brief)).toEqual([{ id: 'fitbit:7', from: '2025-05-05T16:30:00.000Z', to: '2025-05-05T23:00:00.000Z', stages: [] }]),
  },
  {
    name: 'Fitbit: a month without sleep',
    format: 'fitbit',
    content: () => '[]',
    expect: (s) => expect(s).toEqual([]),
  },
  {
    name: 'Sleep as Android: two records in their own zones, events as stages, the noise row, a quoted comment',
    format: 'sleep-as-android',
    zone: 'Pacific/Auckland', // not used: every row names its zone
    content: () =>
      saaRecord('1743287400000', 'Europe/Berlin', '29. 03. 2025 23:30', '30. 03. 2025 7:00', 'gut, "sehr" gut\nzweite Zeile', [
        'LIGHT_START-1743287700000',
        'DEEP_START-1743291000000-0.8',
        'LIGHT_END-1743291000000',
        'DEEP_END-1743294600000',
        'AWAKE_START-1743294600000',
        'AWAKE_END-1743295200000',
      ]) + saaRecord('1746459000000', 'Asia/Shanghai', '06. 05. 2025 0:30', '06. 05. 2025 7:00', '', ['', '', '', '']),
    expect: (s) =>
      expect(s.map(brief)).toEqual([
        {
          id: 'sleep-as-android:1743287400000',
          from: '2025-03-29T22:30:00.000Z',
          to: '2025-03-30T05:00:00.000Z',
          stages: ['light 22:35-23:30', 'deep 23:30-00:30', 'awake 00:30-00:40'],
        },
        { id: 'sleep-as-android:1746459000000', from: '2025-05-05T16:30:00.000Z', to: '2025-05-05T23:00:00.000Z', stages: [] },
      ]),
  },
  {
    name: 'Plees Tracker: epoch milliseconds, no stages',
    format: 'plees',
    content: () => 'sid,start,stop,rating,comment,wakes\n1,1743287400000,1743310800000,4,"ok, fine",1\n2,1746459000000,1746482400000,3,,0\n',
    expect: (s) =>
      expect(s.map(brief)).toEqual([
        { id: 'plees:1:1743287400000', from: '2025-03-29T22:30:00.000Z', to: '2025-03-30T05:00:00.000Z', stages: [] },
        { id: 'plees:2:1746459000000', from: '2025-05-05T15:30:00.000Z', to: '2025-05-05T22:00:00.000Z', stages: [] },
      ]),
  },
  {
    name: 'Plees Tracker: only the header',
    format: 'plees',
    content: () => 'sid,start,stop,rating,comment\r\n',
    expect: (s) => expect(s).toEqual([]),
  },
]

describe('reading sleep exports', () => {
  it.each(cases)('$name', async (c) => {
    const { format, sessions } = await read(c.content(), c.zone)
    expect(format).toBe(c.format)
    c.expect(sessions)
    // A second reading of the same file gives the same ids: a second import adds nothing.
    const again = await read(c.content(), c.zone)
    expect(again.sessions.map((x) => x.external_id)).toEqual(sessions.map((x) => x.external_id))
  })

  it('reads the Fitbit file again in another zone', async () => {
    const text = JSON.stringify([fitbitLog(7, '2025-05-06T00:30:00.000', '2025-05-06T07:00:00.000', [])])
    const opened = await openSleepFile(file(text, 'x'))
    expect((await opened.read('UTC'))[0].start_at).toBe('2025-05-06T00:30:00.000Z')
    expect((await opened.read('America/Los_Angeles'))[0].start_at).toBe('2025-05-06T07:30:00.000Z')
  })

  it('stops reading an Apple export that was given up on', async () => {
    const opened = await openSleepFile(file(appleXml([]), 'export.xml'))
    const stop = new AbortController()
    stop.abort(new Error('given up'))
    await expect(opened.read('UTC', undefined, stop.signal)).rejects.toThrow('given up')
  })

  it('finds the same Apple sleep whatever the pieces the stream arrives in', () => {
    const xml = appleXml([
      { ...watch, value: 'AsleepCore', start: '2025-03-29 23:30:00 +0100', end: '2025-03-30 01:00:00 +0100' },
      { ...watch, value: 'AsleepDeep', start: '2025-03-30 01:00:00 +0100', end: '2025-03-30 04:00:00 +0200' },
    ])
    const bytes = new TextEncoder().encode(xml)
    const whole = new AppleSleepScanner()
    whole.push(bytes)
    // Pieces of one byte cut the source name's two-byte character in half.
    for (const size of [1, 7, 64, 333]) {
      const pieces = new AppleSleepScanner()
      for (let i = 0; i < bytes.length; i += size) pieces.push(bytes.slice(i, i + size))
      expect(pieces.sessions()).toEqual(whole.sessions())
      expect(pieces.complete).toBe(true)
    }
    expect(whole.sessions()[0].stages).toHaveLength(2)
  })
})

describe('files that are not what they should be', () => {
  const refusals: [string, string | Uint8Array, RegExp][] = [
    ['an empty file', '', /文件是空的/],
    ['blank lines only', '\n\n  \n', /文件是空的/],
    ['a text of none of the formats', 'date,steps\n2025-01-01,1000\n', /无法识别这个文件.*Apple 健康.*Fitbit.*Sleep as Android.*Plees Tracker/],
    ['this program\'s own backup', '{"format":"lunaro-sleep-export","version":1,"nights":[]}', /不是 Fitbit 的睡眠记录/],
    ['broken JSON', '[{"logId": 1, "startTime": ', /JSON 无法解析/],
    ['a Fitbit log without logId', JSON.stringify([{ startTime: '2025-01-01T23:00:00.000', logId: '', endTime: '2025-01-02T07:00:00.000' }]), /第 1 条.*logId/],
    ['a Fitbit log ending before it starts', JSON.stringify([fitbitLog(1, '2025-01-02T07:00:00.000', '2025-01-01T23:00:00.000', [])]), /时长不合理/],
    ['a Fitbit level without time', JSON.stringify([fitbitLog(1, '2025-01-01T23:00:00.000', '2025-01-02T07:00:00.000', [{ level: 'deep', seconds: 60 }])]), /分期数据/],
    ['an Apple export cut off', appleXml([{ ...watch, value: 'AsleepCore', start: '2025-01-01 23:00:00 +0100', end: '2025-01-02 06:00:00 +0100' }], { complete: false }), /文件不完整/],
    ['an Apple record with a bad date', appleXml([{ ...watch, value: 'AsleepCore', start: '2025-02-30 23:00:00 +0100', end: '2025-03-01 06:00:00 +0100' }]), /时间无法读取/],
    ['XML that is not Apple Health', '<?xml version="1.0"?><gpx></gpx>', /不是 Apple 健康的导出文件/],
    ['a zip without export.xml', zip([{ name: 'notes.txt', text: 'hello' }]), /zip 文件里没有 export.xml/],
    ['a zip cut in half', zip([{ name: 'export.xml', text: appleXml([]) }]).slice(0, 40), /zip 文件已损坏/],
    ['a Sleep as Android row in an unknown zone', saaRecord('1', 'Mars/Olympus', '01. 01. 2025 23:00', '02. 01. 2025 7:00', '', []), /第 2 行的时区“Mars\/Olympus”无法识别/],
    ['a Sleep as Android row with a bad date', saaRecord('1', 'Europe/Berlin', '32. 01. 2025 23:00', '02. 01. 2025 7:00', '', []), /From 或 To 无法读取/],
    ['a Plees row with a text for a time', 'sid,start,stop,rating,comment\n1,yesterday,1746482400000,3,\n', /第 2 行/],
  ]
  it.each(refusals)('%s', async (_name, content, message) => {
    await expect(read(content)).rejects.toThrow(message)
  })
})

describe('wall times in a zone', () => {
  const table: [string, string, number, string][] = [
    ['a plain winter time', 'Europe/Berlin', Date.UTC(2025, 0, 10, 23, 0), '2025-01-10T22:00:00.000Z'],
    ['a time the spring change skips lands after it', 'Europe/Berlin', Date.UTC(2025, 2, 30, 2, 30), '2025-03-30T01:30:00.000Z'],
    ['a repeated autumn time is the first by default', 'Europe/Berlin', Date.UTC(2025, 9, 26, 2, 30), '2025-10-26T00:30:00.000Z'],
    ['a zone half an hour off', 'Asia/Kolkata', Date.UTC(2025, 0, 1, 0, 0), '2024-12-31T18:30:00.000Z'],
  ]
  it.each(table)('%s', (_name, zone, wall, iso) => {
    expect(new Date(wallToInstant(wall, zone)).toISOString()).toBe(iso)
  })

  it('takes the second occurrence of a repeated time after the first', () => {
    const first = wallToInstant(Date.UTC(2025, 9, 26, 2, 30), 'Europe/Berlin')
    expect(new Date(wallToInstant(Date.UTC(2025, 9, 26, 2, 30), 'Europe/Berlin', first + 1)).toISOString()).toBe('2025-10-26T01:30:00.000Z')
  })
})
