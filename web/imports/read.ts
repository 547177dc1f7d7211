// Which export a file is, told from its content (never its name), and its sleep as
// watch sessions. Apple's export is streamed; the other formats are small enough to read
// whole (a decade of Fitbit logs is a few megabytes).
import { readAppleStream } from './apple'
import { fitbitLogs, readFitbit } from './fitbit'
import { isPlees, readPlees } from './plees'
import { ImportFileError, type SleepSession } from './sessions'
import { isSleepAsAndroid, readSleepAsAndroid } from './sleepAsAndroid'
import { findAppleExport, openEntry, zipEntries } from './zip'

export type ImportFormat = 'apple' | 'fitbit' | 'sleep-as-android' | 'plees'

export const FORMAT_NAMES: Record<ImportFormat, string> = {
  apple: 'Apple 健康',
  fitbit: 'Fitbit',
  'sleep-as-android': 'Sleep as Android',
  plees: 'Plees Tracker',
}

export const EXPECTED_FILES =
  '请选择 Apple 健康的 export.xml 或 export.zip、Fitbit 的 sleep-*.json、Sleep as Android 的 CSV 或 Plees Tracker 的 CSV'
const MAX_WHOLE_FILE = 64 * 1024 * 1024

export interface SleepFile {
  format: ImportFormat
  /** Apple's records carry their offsets; a Fitbit file's times are read in a chosen zone. */
  zoned: boolean
  /** Reads the sessions; `zone` matters only when `zoned` is false. */
  read(zone: string, onProgress?: (records: number) => void, signal?: AbortSignal): Promise<SleepSession[]>
}

async function wholeText(file: Blob): Promise<string> {
  if (file.size > MAX_WHOLE_FILE) throw new ImportFileError('文件过大，无法导入')
  return (await file.text()).replace(/^\uFEFF/, '')
}

/** Looks at the file's first bytes and says what it is; refuses anything else. */
export async function openSleepFile(file: Blob): Promise<SleepFile> {
  const head = new Uint8Array(await file.slice(0, 65_536).arrayBuffer())
  if (head.length === 0) throw new ImportFileError('文件是空的。' + EXPECTED_FILES)
  if (head[0] === 0x50 && head[1] === 0x4b && head[2] === 0x03 && head[3] === 0x04) {
    const entry = findAppleExport(await zipEntries(file))
    if (!entry) throw new ImportFileError('这个 zip 文件里没有 export.xml。' + EXPECTED_FILES)
    return {
      format: 'apple',
      zoned: true,
      read: async (_zone, onProgress, signal) => readAppleStream(await openEntry(file, entry), onProgress, signal),
    }
  }
  const text = new TextDecoder().decode(head).replace(/^\uFEFF/, '')
  const start = text.trimStart()
  if (start === '') throw new ImportFileError('文件是空的。' + EXPECTED_FILES)
  if (start.startsWith('<')) {
    return {
      format: 'apple',
      zoned: true,
      read: (_zone, onProgress, signal) => readAppleStream(file.stream() as ReadableStream<Uint8Array>, onProgress, signal),
    }
  }
  if (start.startsWith('[') || start.startsWith('{')) {
    let logs: unknown[] | null
    try {
      logs = fitbitLogs(JSON.parse(await wholeText(file)))
    } catch (e) {
      if (e instanceof ImportFileError) throw e
      throw new ImportFileError('文件有误：JSON 无法解析')
    }
    if (!logs) throw new ImportFileError('这个 JSON 文件不是 Fitbit 的睡眠记录。' + EXPECTED_FILES)
    const found = logs
    return { format: 'fitbit', zoned: false, read: async (zone) => readFitbit(found, zone) }
  }
  const firstLine = start.split(/\r?\n/, 1)[0]
  if (isSleepAsAndroid(firstLine)) {
    return { format: 'sleep-as-android', zoned: true, read: async () => readSleepAsAndroid(await wholeText(file)) }
  }
  if (isPlees(firstLine)) return { format: 'plees', zoned: true, read: async () => readPlees(await wholeText(file)) }
  throw new ImportFileError('无法识别这个文件。' + EXPECTED_FILES)
}
