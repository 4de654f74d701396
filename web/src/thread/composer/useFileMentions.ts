import { useCallback, useEffect, useState } from 'react'
import { api } from '../../api'
import { useRequestToken } from '../../kit'
import { mentionQuery } from './edits'

// The file suggestions of an "@" mention in the message box: the query typed after "@", the files
// of the workspace that match it and the highlighted row.

export interface Suggestions {
  query: string
  results: string[]
  index: number
}

export interface FileMentions {
  // The suggestions while there are any to show.
  shown: Suggestions | null
  // Follows the box's text: a mention at the caret opens or narrows the list, none closes it.
  follow: (text: string) => void
  // Opens the list on an empty query (the attach button's "@").
  start: () => void
  close: () => void
  // Chooses a path: the list closes and `onPick` gets it.
  pick: (path: string) => void
  // Handles a key of the box while the list shows: arrows move, Enter or Tab picks, Escape closes.
  // Answers whether the key was taken. A plain Enter that would not send is left to the box.
  key: (e: React.KeyboardEvent, sendEnter: boolean) => boolean
}

export function useFileMentions(workspaceId: string | undefined, onPick: (path: string) => void): FileMentions {
  const [suggest, setSuggest] = useState<Suggestions | null>(null)
  const search = useRequestToken()

  // The suggestions follow their query and the target workspace; late or failed answers change
  // nothing.
  const query = suggest?.query
  useEffect(() => {
    if (query === undefined || workspaceId === undefined) return
    const current = search.next()
    api.searchFiles(workspaceId, query).then(
      (results) => {
        if (current()) setSuggest((s) => (s ? { ...s, results, index: 0 } : s))
      },
      () => {},
    )
  }, [query, workspaceId, search])

  const close = useCallback(() => setSuggest(null), [])

  const pick = useCallback(
    (path: string) => {
      setSuggest(null)
      onPick(path)
    },
    [onPick],
  )

  const follow = (text: string) => {
    const q = mentionQuery(text)
    setSuggest((s) => (q === null ? null : { query: q, results: s?.results ?? [], index: 0 }))
  }

  const start = () => setSuggest((s) => ({ query: '', results: s?.results ?? [], index: 0 }))

  const key = (e: React.KeyboardEvent, sendEnter: boolean): boolean => {
    if (!suggest || suggest.results.length === 0 || (e.key === 'Enter' && !sendEnter)) return false
    const n = suggest.results.length
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault()
      const step = e.key === 'ArrowDown' ? 1 : -1
      setSuggest({ ...suggest, index: (suggest.index + step + n) % n })
      return true
    }
    if (e.key === 'Enter' || e.key === 'Tab') {
      e.preventDefault()
      pick(suggest.results[suggest.index] ?? suggest.results[0]!)
      return true
    }
    if (e.key === 'Escape') {
      e.preventDefault()
      e.stopPropagation()
      setSuggest(null)
      return true
    }
    return false
  }

  const shown = suggest && suggest.results.length > 0 ? suggest : null
  return { shown, follow, start, close, pick, key }
}
