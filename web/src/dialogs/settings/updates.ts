import { useEffect, useState } from 'react'
import { checkForUpdates, hasBridge, onUpdateChanged, updateStatus, type UpdateStatus } from '../../bridge'
import { useStore } from '../../store'

// The desktop shell's update status for the calling view: null without the shell bridge or until
// the shell answered; {running false, version null} when asking failed. An "update-changed" event
// replaces the version of a known status and is dropped before one is known. The subscription
// ends when the view goes away, and later answers are ignored.
export function useUpdateStatus(): UpdateStatus | null {
  const [status, setStatus] = useState<UpdateStatus | null>(null)
  useEffect(() => {
    if (!hasBridge()) return
    let live = true
    const stop = onUpdateChanged((version) => {
      if (live) setStatus((s) => s && { ...s, version })
    })
    updateStatus().then(
      (s) => live && setStatus(s ?? { running: false, version: null }),
      () => live && setStatus({ running: false, version: null }),
    )
    return () => {
      live = false
      stop()
    }
  }, [])
  return status
}

// Asks the shell to look for an update; a failure is toasted.
export function runUpdateCheck(): void {
  checkForUpdates().catch(() => useStore.getState().toast("Couldn't check for updates", 'error'))
}
