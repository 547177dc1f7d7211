// Writes an Apple Health export.xml of the given size: ten years of a watch's sleep (core,
// deep, REM and awake, one night a day ending last night, in this machine's zone with each
// record's own offset: one session a night) among heart-rate records, as a long real export
// is: nearly all of it not sleep.
//   node bench/apple_health_export.mjs OUT.xml [megabytes=300] [nights=3650]
import { createWriteStream } from 'node:fs'

const [out, mb = '300', nightsArg = '3650'] = process.argv.slice(2)
if (!out) throw new Error('usage: apple_health_export.mjs OUT.xml [megabytes] [nights]')
const target = Number(mb) * 1024 * 1024
const nights = Number(nightsArg)
const zone = Intl.DateTimeFormat().resolvedOptions().timeZone
const wallFormat = new Intl.DateTimeFormat('sv-SE', {
  timeZone: zone, year: 'numeric', month: '2-digit', day: '2-digit',
  hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23',
})
function appleDate(ms) {
  const wall = wallFormat.format(new Date(ms))
  const off = Math.round((Date.parse(wall.replace(' ', 'T') + 'Z') - ms) / 60_000)
  const a = Math.abs(off)
  return `${wall} ${off < 0 ? '-' : '+'}${String(Math.floor(a / 60)).padStart(2, '0')}${String(a % 60).padStart(2, '0')}`
}

const file = createWriteStream(out)
let written = 0
let buffer = ''
async function write(text) {
  buffer += text
  if (buffer.length < 1 << 20) return
  written += Buffer.byteLength(buffer)
  if (!file.write(buffer)) await new Promise((r) => file.once('drain', r))
  buffer = ''
}

const WATCH = 'sourceName="Apple Watch" sourceVersion="10.2" device="&lt;&lt;HKDevice: 0x283f4a&gt;, name:Apple Watch, manufacturer:Apple Inc., model:Watch, hardware:Watch6,2, software:10.2&gt;"'
const sleep = (source, value, a, b) =>
  ` <Record type="HKCategoryTypeIdentifierSleepAnalysis" ${source} creationDate="${appleDate(b)}" startDate="${appleDate(a)}" endDate="${appleDate(b)}" value="HKCategoryValueSleepAnalysis${value}">\n  <MetadataEntry key="HKTimeZone" value="${zone}"/>\n </Record>\n`
const heart = (t, bpm) =>
  ` <Record type="HKQuantityTypeIdentifierHeartRate" ${WATCH} unit="count/min" creationDate="${appleDate(t)}" startDate="${appleDate(t)}" endDate="${appleDate(t)}" value="${bpm}">\n  <MetadataEntry key="HKMetadataKeyHeartRateMotionContext" value="0"/>\n </Record>\n`

await write(`<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE HealthData [
<!ELEMENT HealthData (ExportDate,Me,(Record|Correlation|Workout|ActivitySummary|ClinicalRecord|Audiogram|VisionPrescription)*)>
<!ATTLIST HealthData locale CDATA #REQUIRED>
<!ELEMENT Record ((MetadataEntry|HeartRateVariabilityMetadataList)*)>
<!ATTLIST Record type CDATA #REQUIRED unit CDATA #IMPLIED value CDATA #IMPLIED sourceName CDATA #REQUIRED startDate CDATA #REQUIRED endDate CDATA #REQUIRED>
]>
<HealthData locale="zh_CN">
 <ExportDate value="${appleDate(Date.now())}"/>
 <Me HKCharacteristicTypeIdentifierDateOfBirth="" HKCharacteristicTypeIdentifierBiologicalSex="HKBiologicalSexNotSet"/>
`)
const midnight = new Date()
midnight.setHours(0, 0, 0, 0)
const perNight = Math.max(0, Math.floor((target - 4096) / nights))
const min = 60_000
let sleepRecords = 0
for (let n = nights; n >= 1; n--) {
  const start = midnight.getTime() - n * 86_400_000 - 3_600_000 + 20 * min
  const stages = [['AsleepCore', 95], ['AsleepDeep', 60], ['AsleepCore', 80], ['AsleepREM', 35], ['Awake', 5], ['AsleepCore', 70], ['AsleepREM', 45]]
  let night = ''
  let t = start
  for (const [value, length] of stages) {
    night += sleep(WATCH, value, t, t + length * min)
    t += length * min
  }
  sleepRecords += stages.length
  await write(night)
  // The day's other records fill the night's share of the file.
  let size = Buffer.byteLength(night)
  let beat = start + 12 * 3_600_000
  while (size < perNight) {
    const r = heart(beat, 55 + ((beat / min) % 40))
    size += Buffer.byteLength(r)
    beat += 5 * min
    await write(r)
  }
}
await write('</HealthData>\n')
written += Buffer.byteLength(buffer)
file.end(buffer)
await new Promise((r) => file.on('finish', r))
console.log(JSON.stringify({ bytes: written, nights, sleep_records: sleepRecords, zone }))
