// The one entry of a zip file that is wanted (export.zip's export.xml), found through the
// central directory at the file's end and inflated as a stream: nothing else of the archive
// is read. Zip64 is followed, since a long history's export.xml can pass 4 GB.
import { ImportFileError } from './sessions'

const EOCD = 0x06054b50
const ZIP64_LOCATOR = 0x07064b50
const ZIP64_EOCD = 0x06064b50
const CENTRAL = 0x02014b50
const LOCAL = 0x04034b50

async function bytes(file: Blob, from: number, to: number): Promise<DataView> {
  const buf = await file.slice(Math.max(0, from), Math.min(file.size, to)).arrayBuffer()
  return new DataView(buf)
}

function u64(v: DataView, at: number): number {
  return v.getUint32(at, true) + v.getUint32(at + 4, true) * 2 ** 32
}

const broken = () => new ImportFileError('文件有误：这个 zip 文件已损坏，无法读取')

export interface ZipEntry {
  name: string
  method: number
  compressedSize: number
  localHeader: number
}

/** Every entry named in the central directory. */
export async function zipEntries(file: Blob): Promise<ZipEntry[]> {
  const tailStart = Math.max(0, file.size - (22 + 65_535))
  const tail = await bytes(file, tailStart, file.size)
  let eocd = -1
  for (let i = tail.byteLength - 22; i >= 0; i--) {
    if (tail.getUint32(i, true) === EOCD) {
      eocd = i
      break
    }
  }
  if (eocd < 0) throw broken()
  let count = tail.getUint16(eocd + 10, true)
  let size = tail.getUint32(eocd + 12, true)
  let offset = tail.getUint32(eocd + 16, true)
  if (eocd >= 20 && tail.getUint32(eocd - 20, true) === ZIP64_LOCATOR) {
    const at = u64(tail, eocd - 20 + 8)
    const z = await bytes(file, at, at + 56)
    if (z.byteLength < 56 || z.getUint32(0, true) !== ZIP64_EOCD) throw broken()
    count = u64(z, 32)
    size = u64(z, 40)
    offset = u64(z, 48)
  }
  if (offset + size > file.size) throw broken()
  const dir = await bytes(file, offset, offset + size)
  const names = new TextDecoder()
  const out: ZipEntry[] = []
  let p = 0
  for (let n = 0; n < count; n++) {
    if (p + 46 > dir.byteLength || dir.getUint32(p, true) !== CENTRAL) throw broken()
    const method = dir.getUint16(p + 10, true)
    let compressedSize = dir.getUint32(p + 20, true)
    const uncompressed = dir.getUint32(p + 24, true)
    const nameLength = dir.getUint16(p + 28, true)
    const extraLength = dir.getUint16(p + 30, true)
    const commentLength = dir.getUint16(p + 32, true)
    let localHeader = dir.getUint32(p + 42, true)
    const name = names.decode(new Uint8Array(dir.buffer, dir.byteOffset + p + 46, nameLength))
    // Zip64 extra field: the 64-bit values of the fields that read 0xffffffff, in order.
    let e = p + 46 + nameLength
    const extraEnd = e + extraLength
    while (e + 4 <= extraEnd) {
      const id = dir.getUint16(e, true)
      const len = dir.getUint16(e + 2, true)
      if (id === 0x0001) {
        let q = e + 4
        if (uncompressed === 0xffffffff) q += 8
        if (compressedSize === 0xffffffff) {
          compressedSize = u64(dir, q)
          q += 8
        }
        if (localHeader === 0xffffffff) localHeader = u64(dir, q)
      }
      e += 4 + len
    }
    out.push({ name, method, compressedSize, localHeader })
    p = extraEnd + commentLength
  }
  return out
}

/** The entry's content as a stream of bytes. */
export async function openEntry(file: Blob, entry: ZipEntry): Promise<ReadableStream<Uint8Array>> {
  const head = await bytes(file, entry.localHeader, entry.localHeader + 30)
  if (head.byteLength < 30 || head.getUint32(0, true) !== LOCAL) throw broken()
  const start = entry.localHeader + 30 + head.getUint16(26, true) + head.getUint16(28, true)
  if (start + entry.compressedSize > file.size) throw broken()
  const raw = file.slice(start, start + entry.compressedSize).stream() as ReadableStream<Uint8Array>
  if (entry.method === 0) return raw
  if (entry.method === 8) return raw.pipeThrough(new DecompressionStream('deflate-raw') as unknown as TransformStream<Uint8Array, Uint8Array>)
  throw new ImportFileError('文件有误：zip 文件用了不支持的压缩方式')
}

/** Apple Health's export.xml inside export.zip (not export_cda.xml, the clinical copy). */
export function findAppleExport(entries: ZipEntry[]): ZipEntry | undefined {
  return entries.find((e) => e.name === 'export.xml' || e.name.endsWith('/export.xml'))
}
