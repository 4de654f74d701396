import { useEffect, useReducer, useState } from 'react'
import { api } from '../api'
import { useRequestToken } from '../kit'
import { useStore } from '../store'
import type { GitStatus } from '../types'
import { errorText } from '../errors'

export interface GitStatusLoad {
  // The last status received; none until the first answer.
  status?: GitStatus
  // The message of the last failure; none after a success.
  error?: string
  refresh: () => void
}

interface Kept {
  status?: GitStatus
  text?: string
  error?: string
}

// The kept values after a successful answer: an answer of the same JSON text keeps the kept status
// object, so its readers see no change.
export function keepStatus(kept: Kept, status: GitStatus): Kept {
  const text = JSON.stringify(status)
  if (text === kept.text) return kept.error === undefined ? kept : { ...kept, error: undefined }
  return { status, text }
}

// The git status of a workspace, requested when the id is set or changes, when `gitTick` changes,
// and on every refresh. A failure keeps the last status; a change of workspace keeps it until the
// new answer arrives. An answer is used only while it belongs to the latest request of this view
// for its current id. Without an id nothing is requested and the kept values stay.
export function useGitStatus(workspaceId: string | undefined): GitStatusLoad {
  const gitTick = useStore((s) => s.gitTick)
  const [kept, setKept] = useState<Kept>({})
  const [asked, refresh] = useReducer((n: number) => n + 1, 0)
  const token = useRequestToken()
  useEffect(() => {
    if (workspaceId === undefined) {
      token.cancel()
      return
    }
    const current = token.next()
    api.gitStatus(workspaceId).then(
      (status) => {
        if (current()) setKept((k) => keepStatus(k, status))
      },
      (e: unknown) => {
        if (current()) setKept((k) => ({ ...k, error: errorText(e) }))
      },
    )
  }, [workspaceId, gitTick, asked, token])
  return { status: kept.status, error: kept.error, refresh }
}
