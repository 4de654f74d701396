import { memo, useEffect, useState } from 'react'
import { ArrowLeft, FileCode } from 'lucide-react'
import { api } from '../../api'
import { IconButton, cn, useRequestToken } from '../../kit'
import { useStore } from '../../store'
import { diffCounts, parseDiff, type DiffRow } from './diff'
import { errorText } from '../../errors'

const NBSP = '\u00a0'
const NUMBER_CELL = 'w-10 pr-2 text-right align-top text-faint/70 select-none'

interface Shown {
  text: string
  rows: DiffRow[]
}

// The diff of one side of a path: asked when shown and again on every change of path, side or
// `gitTick`. Only the latest request's answer is used; an answer with the text already shown
// keeps the shown rows. A failure is kept until the view is shown anew; the last diff stays
// meanwhile.
function useDiff(workspaceId: string, path: string, staged: boolean): { shown?: Shown; error?: string } {
  const gitTick = useStore((s) => s.gitTick)
  const [shown, setShown] = useState<Shown | undefined>()
  const [error, setError] = useState<string | undefined>()
  const token = useRequestToken()
  useEffect(() => {
    const current = token.next()
    api.gitDiff(workspaceId, path, staged).then(
      (text) => {
        if (current()) setShown((old) => (old?.text === text ? old : { text, rows: parseDiff(text) }))
      },
      (e: unknown) => {
        if (current()) setError(errorText(e))
      },
    )
  }, [workspaceId, path, staged, gitTick, token])
  return { shown, error }
}

function Line({ row }: { row: Extract<DiffRow, { kind: 'add' | 'del' | 'ctx' }> }) {
  const oldLine = row.kind === 'add' ? undefined : row.oldLine
  const newLine = row.kind === 'del' ? undefined : row.newLine
  const sign = row.kind === 'add' ? '+' : row.kind === 'del' ? '−' : ' '
  return (
    <tr data-kind={row.kind} className={cn(row.kind === 'add' && 'bg-ok/10', row.kind === 'del' && 'bg-bad/10')}>
      <td className={NUMBER_CELL}>{oldLine}</td>
      <td className={NUMBER_CELL}>{newLine}</td>
      <td className="pr-3 break-all whitespace-pre-wrap">
        <span className={cn('mr-2 select-none', row.kind === 'add' && 'text-ok', row.kind === 'del' && 'text-bad')}>{sign}</span>
        <span className={cn(row.kind === 'add' && 'text-text', row.kind === 'del' && 'text-text/80', row.kind === 'ctx' && 'text-muted')}>
          {row.text === '' ? NBSP : row.text}
        </span>
      </td>
    </tr>
  )
}

// The table of a diff's rows; drawn again only for another rows array.
const DiffTable = memo(function DiffTable({ rows }: { rows: DiffRow[] }) {
  return (
    <table data-testid="diff-table" className="w-full border-collapse">
      <tbody>
        {rows.map((row, i) => {
          if (row.kind === 'hunk') {
            return (
              <tr key={i} data-kind="hunk">
                <td colSpan={3} className="bg-accent-soft/60 px-3 py-1 text-[11px] text-muted">
                  {row.text === '' ? NBSP : row.text}
                </td>
              </tr>
            )
          }
          if (row.kind === 'meta') {
            return (
              <tr key={i} data-kind="meta">
                <td colSpan={3} className="px-3 py-1 text-faint italic">
                  {row.text}
                </td>
              </tr>
            )
          }
          return <Line key={i} row={row} />
        })}
      </tbody>
    </table>
  )
})

// The diff of one side of a changed path, in place of the changes list.
export function DiffView({ workspaceId, path, staged }: { workspaceId: string; path: string; staged: boolean }) {
  const { shown, error } = useDiff(workspaceId, path, staged)
  const counts = shown ? diffCounts(shown.rows) : { added: 0, removed: 0 }
  let body
  if (error !== undefined) body = <div className="p-4 text-bad">{error}</div>
  else if (!shown) body = <div className="p-4 text-faint">Loading diff…</div>
  else if (shown.rows.length === 0) body = <div className="p-6 text-center font-sans text-[13px] text-faint">No textual changes.</div>
  else body = <DiffTable rows={shown.rows} />
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <div className="flex h-10 shrink-0 items-center gap-1 border-b border-line pr-2 pl-1">
        <IconButton label="Back to changes" onClick={() => useStore.getState().closeSideDoc()}>
          <ArrowLeft size={14} />
        </IconButton>
        <div title={path} className="min-w-0 flex-1 truncate font-mono text-[12px] text-text">
          {path}
        </div>
        <span data-testid="diff-counts" className="shrink-0 font-mono text-[11px]">
          <span className="text-ok">+{counts.added}</span> <span className="text-bad">−{counts.removed}</span>
        </span>
        <span className="shrink-0 rounded border border-line px-1 text-[10.5px] text-faint">{staged ? 'Staged' : 'Unstaged'}</span>
        <IconButton label="Open file" onClick={() => useStore.getState().openFileInSide(workspaceId, path)}>
          <FileCode size={14} />
        </IconButton>
      </div>
      <div data-testid="diff-body" className="min-h-0 flex-1 overflow-auto font-mono text-[11.5px] leading-[1.65]">
        {body}
      </div>
    </div>
  )
}
