import type { MessagePart } from '../../types'

// Pure rules of an assistant message's blocks: the tool categories and their summary line, the
// merged changed files and the shortened paths.

export type ToolPart = Extract<MessagePart, { type: 'tool' }>
export type FileChangePart = Extract<MessagePart, { type: 'file_change' }>

export type ToolCategory = 'read' | 'search' | 'edit' | 'run' | 'web' | 'plan' | 'other'

// The verb of each category and its noun for one and for several; the plan group has no noun.
export const CATEGORY_WORDS: Record<ToolCategory, { verb: string; noun?: [string, string] }> = {
  read: { verb: 'Read', noun: ['file', 'files'] },
  search: { verb: 'Searched', noun: ['pattern', 'patterns'] },
  edit: { verb: 'Edited', noun: ['file', 'files'] },
  run: { verb: 'Ran', noun: ['command', 'commands'] },
  web: { verb: 'Browsed', noun: ['page', 'pages'] },
  plan: { verb: 'Updated' },
  other: { verb: 'Used', noun: ['tool', 'tools'] },
}

const CATEGORY_OF: Readonly<Record<string, ToolCategory>> = {
  Read: 'read',
  NotebookRead: 'read',
  Grep: 'search',
  Glob: 'search',
  LS: 'search',
  Edit: 'edit',
  MultiEdit: 'edit',
  Write: 'edit',
  NotebookEdit: 'edit',
  Bash: 'run',
  WebSearch: 'web',
  WebFetch: 'web',
  TodoWrite: 'plan',
}

// The category of a tool by its exact name; any name outside the table is "other".
export function toolCategory(name: string): ToolCategory {
  return Object.hasOwn(CATEGORY_OF, name) ? CATEGORY_OF[name]! : 'other'
}

// The label of a tool row: the category's verb for a known name, else the name without a leading
// "mcp__".
export function toolLabel(name: string): string {
  return Object.hasOwn(CATEGORY_OF, name) ? CATEGORY_WORDS[toolCategory(name)].verb : name.replace(/^mcp__/, '')
}

// The summary of a message's tools: one group per category in the order of first occurrence,
// "{verb} {count} {noun}" or "{verb} the plan", joined by ", ", only the first verb capitalised.
// Read and edit groups count distinct inputs; the others count parts.
export function toolSummary(tools: readonly Pick<ToolPart, 'name' | 'input'>[]): string {
  const groups = new Map<ToolCategory, { parts: number; inputs: Set<string> }>()
  for (const tool of tools) {
    const category = toolCategory(tool.name)
    let group = groups.get(category)
    if (!group) groups.set(category, (group = { parts: 0, inputs: new Set() }))
    group.parts++
    group.inputs.add(tool.input)
  }
  const texts: string[] = []
  for (const [category, group] of groups) {
    const { verb, noun } = CATEGORY_WORDS[category]
    const shownVerb = texts.length === 0 ? verb : verb.toLowerCase()
    if (!noun) {
      texts.push(`${shownVerb} the plan`)
      continue
    }
    const count = category === 'read' || category === 'edit' ? group.inputs.size : group.parts
    texts.push(`${shownVerb} ${count} ${count === 1 ? noun[0] : noun[1]}`)
  }
  return texts.join(', ')
}

export interface FileChange {
  path: string
  added: number
  removed: number
}

// One entry per path in the order of its first appearance, with the counts summed.
export function mergeFileChanges(parts: readonly FileChange[]): FileChange[] {
  const byPath = new Map<string, FileChange>()
  for (const part of parts) {
    const entry = byPath.get(part.path)
    if (entry) {
      entry.added += part.added
      entry.removed += part.removed
    } else byPath.set(part.path, { path: part.path, added: part.added, removed: part.removed })
  }
  return [...byPath.values()]
}

// A path below the root ("{root}/…") without that prefix; any other text, and every text when
// there is no root, unchanged.
export function shortenPath(path: string, root?: string): string {
  if (!root) return path
  const prefix = root + '/'
  return path.startsWith(prefix) ? path.slice(prefix.length) : path
}

// The last two segments of a path joined by "/" (empty segments left out): the label of an
// attachment chip.
export function lastTwoSegments(path: string): string {
  return path.split('/').filter(Boolean).slice(-2).join('/')
}
