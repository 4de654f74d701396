import { useEffect, useReducer, useState } from 'react'
import { api } from '../../api'
import { useRequestToken } from '../../kit'
import type { DirEntry } from '../../types'
import { errorText } from '../../errors'

// Caches of the tree that outlive its views, for the page's lifetime: which folders are open and
// the last listing of each folder, both keyed "{workspaceId}:{path}" (the root's path is empty).
const expansion = new Map<string, boolean>()
const listings = new Map<string, { entries: DirEntry[]; text: string }>()

// How long a listing caused by Refresh or "git.changed" waits; a change meanwhile starts it again.
export const RELIST_MS = 150

const treeKey = (workspaceId: string, path: string) => `${workspaceId}:${path}`

export function isExpanded(workspaceId: string, path: string): boolean {
  return expansion.get(treeKey(workspaceId, path)) === true
}

// Flips a folder's flag in the expansion map and redraws the caller.
export function useExpansion(): (workspaceId: string, path: string) => void {
  const [, redraw] = useReducer((n: number) => n + 1, 0)
  return (workspaceId, path) => {
    const key = treeKey(workspaceId, path)
    expansion.set(key, !expansion.get(key))
    redraw()
  }
}

export interface Listing {
  // The folder's entries; undefined until known.
  entries?: DirEntry[]
  error?: string
}

// The listing of one shown folder. It starts from the cache and lists the folder whenever the
// workspace, the path or the refresh value changes: at once while the refresh value is 0, else
// after RELIST_MS. An answer of the cached JSON text changes nothing; a successful answer clears
// the error; answers after the inputs changed or the node went away are dropped.
export function useListing(workspaceId: string, path: string, refresh: number): Listing {
  const key = treeKey(workspaceId, path)
  const [listing, setListing] = useState<Listing & { key: string }>(() => ({ key, entries: listings.get(key)?.entries }))
  const token = useRequestToken()
  useEffect(() => {
    const current = token.next()
    const list = () => {
      api.listDir(workspaceId, path).then(
        (entries) => {
          if (!current()) return
          const text = JSON.stringify(entries)
          const cached = listings.get(key)
          if (cached?.text === text) {
            setListing((l) => (l.key === key && l.error === undefined && l.entries === cached.entries ? l : { key, entries: cached.entries }))
            return
          }
          listings.set(key, { entries, text })
          setListing({ key, entries })
        },
        (e: unknown) => {
          if (current()) setListing({ key, error: errorText(e) })
        },
      )
    }
    if (refresh === 0) {
      list()
      return () => token.cancel()
    }
    const timer = setTimeout(list, RELIST_MS)
    return () => {
      clearTimeout(timer)
      token.cancel()
    }
  }, [workspaceId, path, key, refresh, token])
  if (listing.key !== key) return { entries: listings.get(key)?.entries }
  return listing
}
