// The agent engines the page knows, one row each. The server's descriptors say which are installed
// and signed in; this table holds what the page decides per engine: whether it runs thread turns
// and the maker an agent picker names for it.

interface EngineRow {
  id: string
  threads: boolean
  maker?: string
}

export const ENGINES = [
  { id: 'claude', threads: true, maker: 'Anthropic' },
  { id: 'codex', threads: true, maker: 'OpenAI' },
  { id: 'gemini', threads: false },
  { id: 'opencode', threads: false },
] as const satisfies readonly EngineRow[]

export type EngineId = (typeof ENGINES)[number]['id']
export type ThreadEngineId = Extract<(typeof ENGINES)[number], { threads: true }>['id']

// The engines that run threads, in the table's order.
export const THREAD_ENGINES: readonly string[] = ENGINES.filter((e) => e.threads).map((e) => e.id)

// The engine a fresh composer, a fresh preference and an agent seat with nothing installed start on.
export const DEFAULT_ENGINE: ThreadEngineId = ENGINES[0].id

export function runsThreads(id: string): boolean {
  return THREAD_ENGINES.includes(id)
}

// The maker of a thread engine; undefined for any other engine.
export function engineMaker(id: string): string | undefined {
  const row: EngineRow | undefined = ENGINES.find((e) => e.id === id)
  return row?.threads ? row.maker : undefined
}
