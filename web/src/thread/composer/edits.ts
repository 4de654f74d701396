import { isCommand } from '../../keys'
import type { EngineDescriptor, Model } from '../../types'
import { engineMaker, runsThreads } from '../../engines'

// Pure rules of the composer: the file-mention trigger and the edits of attaching, inserting and
// the attach button; the effort levels and the slider's geometry; the agent and model lists.

const MENTION = /(^|\s)@([A-Za-z0-9_./]*)$/

// The query of a file mention that reaches the end of the text, or null when there is none.
export function mentionQuery(text: string): string | null {
  const m = MENTION.exec(text)
  return m ? m[2]! : null
}

type EnterLike = Pick<KeyboardEvent, 'key' | 'code' | 'metaKey' | 'ctrlKey' | 'shiftKey' | 'altKey'>

// Whether a key press is the Enter that sends (or takes a file suggestion): Enter without Shift,
// and Enter with the command key (Meta, or the chord Ctrl+Shift), Control or Option held, whatever
// Shift does. Only a Shift+Enter of its own breaks the line.
export function isSendEnter(e: EnterLike): boolean {
  if (e.key !== 'Enter') return false
  return !e.shiftKey || isCommand(e) || e.ctrlKey || e.altKey
}

export interface Draft {
  text: string
  attachments: string[]
}

// Attaching a result: the path is added once, exactly as given, and the trailing "@query" leaves
// the text; the white space before the "@" stays.
export function attachResult(draft: Draft, path: string): Draft {
  return {
    text: mentionQuery(draft.text) === null ? draft.text : draft.text.replace(/@[A-Za-z0-9_./]*$/, ''),
    attachments: withFiles(draft.attachments, [path]),
  }
}

// The attachments with each of `files` not yet among them appended, in order.
export function withFiles(attachments: readonly string[], files: readonly string[]): string[] {
  const out = [...attachments]
  for (const file of files) if (!out.includes(file)) out.push(file)
  return out
}

// `addition` after the text, preceded by a blank when the text is not empty and does not end in
// white space.
export function appendWithBlank(text: string, addition: string): string {
  return text === '' || /\s$/.test(text) ? text + addition : `${text} ${addition}`
}

export interface InsertRequest {
  text: string
  replace: boolean
  files: string[]
  n: number
}

// An insert request applied to the draft: its files appended, then its text replacing the draft's
// (with `replace`) or appended with a blank; an empty text without `replace` leaves the text.
export function applyInsert(draft: Draft, request: Omit<InsertRequest, 'n'>): Draft {
  let text = draft.text
  if (request.replace) text = request.text
  else if (request.text !== '') text = appendWithBlank(text, request.text)
  return { text, attachments: withFiles(draft.attachments, request.files) }
}

// The request to apply now: the store's request when its number differs from the last one handled.
export function pendingInsert(request: InsertRequest | undefined, lastHandled: number | undefined): InsertRequest | null {
  return request && request.n !== lastHandled ? request : null
}

const IMAGE = /\.(png|jpe?g|gif|webp|heic|bmp|tiff?)$/i

// Whether an attachment chip shows the image icon, by the path's extension in any letter case.
export function isImageAttachment(path: string): boolean {
  return IMAGE.test(path)
}

export const EFFORT_WORDS: Record<string, { label: string; description: string }> = {
  low: { label: 'Low', description: 'Quick answers, light reasoning' },
  medium: { label: 'Medium', description: 'Balanced speed and depth' },
  high: { label: 'High', description: 'More deliberate reasoning' },
  xhigh: { label: 'Extra high', description: 'Deep reasoning for hard problems' },
  max: { label: 'Max', description: 'Maximum reasoning, slowest' },
}

export const effortLabel = (effort: string): string => EFFORT_WORDS[effort]?.label ?? effort

// The effort levels offered: the descriptor's, or "medium" alone.
export function effortLevels(descriptor: EngineDescriptor | undefined): string[] {
  return descriptor && descriptor.efforts.length > 0 ? descriptor.efforts : ['medium']
}

// The index of the effort among the levels, 0 when it is not among them.
export function effortPosition(levels: readonly string[], effort: string): number {
  return Math.max(0, levels.indexOf(effort))
}

// Where level `i` of `n` sits along the track, from 0 to 1; a single level sits in the middle.
export function levelPlace(i: number, n: number): number {
  return n <= 1 ? 0.5 : i / (n - 1)
}

// How strong the effort reads, from 0 to 1: the position over the last index, 1 for one level.
export function effortFraction(position: number, n: number): number {
  return n <= 1 ? 1 : position / (n - 1)
}

// The brain icon's opacity for a fraction.
export const effortOpacity = (fraction: number): number => 0.45 + 0.55 * fraction

// The highest value the slider announces.
export const sliderMax = (n: number): number => Math.max(1, n - 1)

// The x of level `i` from the track's left edge, for a track `width` pixels wide: 12 px of end
// margin on each side.
export function levelOffset(i: number, n: number, width: number): number {
  return 12 + (width - 24) * levelPlace(i, n)
}

// The level under an x position (window coordinates) of a track, or undefined when the rounded
// index names no level (a single-level track past its middle).
export function levelAt(levels: readonly string[], x: number, trackLeft: number, width: number): string | undefined {
  const span = width - 24
  const t = span > 0 ? Math.min(1, Math.max(0, (x - trackLeft - 12) / span)) : 0
  return levels[Math.round(t * sliderMax(levels.length))]
}

// The level one step up or down from the effort, staying at the ends.
export function stepLevel(levels: readonly string[], effort: string, step: 1 | -1): string {
  const i = Math.min(levels.length - 1, Math.max(0, effortPosition(levels, effort) + step))
  return levels[i]!
}

// The engines that run threads first, each group in the server's order.
export function agentOrder(engines: readonly EngineDescriptor[]): EngineDescriptor[] {
  const threads = (e: EngineDescriptor) => runsThreads(e.id)
  return [...engines.filter(threads), ...engines.filter((e) => !threads(e))]
}

export interface AgentState {
  line: string
  tone: 'faint' | 'warn'
  choosable: boolean
}

// The status line of an agent picker row and whether the row can be chosen: only installed
// thread engines, signed-in or not.
export function agentState(engine: EngineDescriptor): AgentState {
  const maker = engineMaker(engine.id)
  if (maker === undefined) return { line: 'Terminal panes only', tone: 'faint', choosable: false }
  if (!engine.installed) return { line: 'Not installed', tone: 'faint', choosable: false }
  if (engine.auth?.loggedIn === false) return { line: 'Signed out', tone: 'warn', choosable: true }
  return { line: maker, tone: 'faint', choosable: true }
}

// The model picker's two lists and whether "More models" starts open: when the chosen model is
// among the models marked "more".
export function modelGroups(models: readonly Model[], chosen: string): { main: Model[]; more: Model[]; moreOpen: boolean } {
  const more = models.filter((m) => m.more)
  return { main: models.filter((m) => !m.more), more, moreOpen: more.some((m) => m.id === chosen) }
}
