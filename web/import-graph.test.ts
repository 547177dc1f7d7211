// The interface's modules import each other in one direction only: a cycle fails here.
import { readdirSync, readFileSync } from 'node:fs'
import { dirname, join, relative, resolve } from 'node:path'
import { describe, expect, it } from 'vitest'

const ROOT = resolve(__dirname)
const SOURCE = /\.(ts|vue)$/
const IMPORT = /(?:import|export)\s[^'"]*?from\s+['"](\.[^'"]+)['"]|import\(\s*['"](\.[^'"]+)['"]\s*\)/g

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = join(dir, e.name)
    if (e.isDirectory()) return e.name === 'public' ? [] : sources(path)
    return SOURCE.test(e.name) && !e.name.endsWith('.test.ts') && !path.includes('/test/') ? [path] : []
  })
}

function target(from: string, specifier: string, known: Set<string>): string | undefined {
  const base = resolve(dirname(from), specifier)
  return [base, `${base}.ts`, join(base, 'index.ts')].find((p) => known.has(p))
}

describe('module imports', () => {
  it('form no cycle', () => {
    const files = sources(ROOT)
    const known = new Set(files)
    const edges = new Map(
      files.map((f) => {
        const text = readFileSync(f, 'utf8')
        const specifiers = [...text.matchAll(IMPORT)].map((m) => m[1] ?? m[2])
        return [f, specifiers.map((s) => target(f, s, known)).filter((t): t is string => !!t)]
      }),
    )
    const cycles: string[] = []
    const state = new Map<string, 'open' | 'done'>()
    const visit = (f: string, path: string[]) => {
      if (state.get(f) === 'done') return
      if (state.get(f) === 'open') {
        cycles.push([...path.slice(path.indexOf(f)), f].map((p) => relative(ROOT, p)).join(' → '))
        return
      }
      state.set(f, 'open')
      for (const t of edges.get(f) ?? []) visit(t, [...path, f])
      state.set(f, 'done')
    }
    for (const f of files) visit(f, [])
    expect(cycles).toEqual([])
    // The walk must have seen the interface, not an empty folder.
    expect(files.length).toBeGreaterThan(30)
  })
})
