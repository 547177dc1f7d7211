// Sleep exports of other programs in their published shapes, written for the journey.
import { deflateRawSync } from 'node:zlib';

const appleDate = (ms, zone) => {
  const wall = new Intl.DateTimeFormat('sv-SE', {
    timeZone: zone, year: 'numeric', month: '2-digit', day: '2-digit',
    hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23',
  }).format(new Date(ms));
  const offset = Math.round((Date.parse(wall.replace(' ', 'T') + 'Z') - ms) / 60_000);
  const sign = offset < 0 ? '-' : '+';
  const a = Math.abs(offset);
  return `${wall} ${sign}${String(Math.floor(a / 60)).padStart(2, '0')}${String(a % 60).padStart(2, '0')}`;
};

/** The wall time of an instant in a zone, as Fitbit writes it (no offset). */
export function fitbitTime(ms, zone) {
  return appleDate(ms, zone).slice(0, 19).replace(' ', 'T') + '.000';
}

/** export.xml: each night a watch's core, deep, awake and REM records among other records. */
export function appleExportXml(nights, zone) {
  const rec = (value, a, b) =>
    ` <Record type="HKCategoryTypeIdentifierSleepAnalysis" sourceName="Apple Watch" sourceVersion="10.0" device="&lt;&lt;HKDevice: 0x1&gt;, name:Apple Watch, manufacturer:Apple Inc., model:Watch&gt;" creationDate="${appleDate(b, zone)}" startDate="${appleDate(a, zone)}" endDate="${appleDate(b, zone)}" value="HKCategoryValueSleepAnalysis${value}"/>\n` +
    ` <Record type="HKQuantityTypeIdentifierHeartRate" sourceName="Apple Watch" unit="count/min" startDate="${appleDate(a, zone)}" endDate="${appleDate(a, zone)}" value="58"/>\n`;
  const min = 60_000;
  const body = nights
    .map(({ start, end }) => {
      const third = Math.floor((end - start) / 3 / min) * min;
      return rec('AsleepCore', start, start + third) + rec('AsleepDeep', start + third, start + 2 * third) +
        rec('Awake', start + 2 * third, start + 2 * third + 10 * min) + rec('AsleepREM', start + 2 * third + 10 * min, end);
    })
    .join('');
  return `<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE HealthData [\n<!ELEMENT HealthData (ExportDate,Me,(Record)*)>\n]>\n<HealthData locale="zh_CN">\n <ExportDate value="${appleDate(Date.now(), zone)}"/>\n${body}</HealthData>\n`;
}

/** A zip of the entries, deflated, as export.zip is laid out. */
export function zip(entries) {
  const parts = [];
  const central = [];
  let offset = 0;
  for (const { name, text } of entries) {
    const n = Buffer.from(name);
    const raw = Buffer.from(text);
    const data = deflateRawSync(raw);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(8, 8);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(raw.length, 22);
    local.writeUInt16LE(n.length, 26);
    const dir = Buffer.alloc(46);
    dir.writeUInt32LE(0x02014b50, 0);
    dir.writeUInt16LE(20, 6);
    dir.writeUInt16LE(8, 10);
    dir.writeUInt32LE(data.length, 20);
    dir.writeUInt32LE(raw.length, 24);
    dir.writeUInt16LE(n.length, 28);
    dir.writeUInt32LE(offset, 42);
    parts.push(local, n, data);
    central.push(dir, n);
    offset += 30 + n.length + data.length;
  }
  const dirBytes = Buffer.concat(central);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(dirBytes.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...parts, dirBytes, end]);
}

/** sleep-YYYY-MM-DD.json: stages logs in local time without an offset. */
export function fitbitJson(nights, zone) {
  return JSON.stringify(
    nights.map(({ logId, start, end }) => {
      const half = Math.floor((end - start) / 2 / 30_000) * 30_000;
      return {
        logId, dateOfSleep: fitbitTime(end, zone).slice(0, 10), startTime: fitbitTime(start, zone), endTime: fitbitTime(end, zone),
        duration: end - start, efficiency: 90, type: 'stages', mainSleep: true,
        levels: {
          summary: {},
          data: [
            { dateTime: fitbitTime(start, zone), level: 'light', seconds: half / 1000 },
            { dateTime: fitbitTime(start + half, zone), level: 'deep', seconds: (end - start - half) / 1000 },
          ],
          shortData: [],
        },
      };
    }),
  );
}
