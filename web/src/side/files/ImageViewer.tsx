import { useState } from 'react'
import { ArrowLeft } from 'lucide-react'
import { IconButton } from '../../kit'
import { useStore } from '../../store'
import { formatSize, splitPath } from './files'
import { PathTitle, RevealButton, usePicture } from './shared'

const CHECKERBOARD = {
  backgroundImage:
    'conic-gradient(rgb(255 255 255 / 0.05) 25%, transparent 0 50%, rgb(255 255 255 / 0.05) 0 75%, transparent 0)',
  backgroundSize: '16px 16px',
}

export function ImageViewer({ workspaceId, path }: { workspaceId: string; path: string }) {
  const { picture, error } = usePicture(workspaceId, path)
  const [natural, setNatural] = useState<{ width: number; height: number } | undefined>()
  const [broken, setBroken] = useState(false)
  const dims = natural ? `${natural.width}×${natural.height} · ` : ''
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <div className="flex h-10 shrink-0 items-center gap-1 border-b border-line pr-2 pl-1">
        <IconButton label="Back to files" onClick={() => useStore.getState().closeSideDoc()}>
          <ArrowLeft size={14} />
        </IconButton>
        <PathTitle path={path} />
        {picture && (
          <span data-testid="image-info" className="shrink-0 font-mono text-[11px] text-faint">
            {dims + formatSize(picture.size)}
          </span>
        )}
        <RevealButton workspaceId={workspaceId} path={path} />
      </div>
      <div className="flex min-h-0 flex-1 flex-col items-center justify-center overflow-auto p-4">
        {error !== undefined ? (
          <div className="text-[12px] text-bad">{error}</div>
        ) : !picture ? (
          <div className="text-[12px] text-faint">Opening…</div>
        ) : (
          <>
            {broken && <div className="mb-2 text-[12px] text-bad">This image could not be displayed.</div>}
            <img
              src={picture.url}
              alt={splitPath(path).name}
              style={CHECKERBOARD}
              className="max-h-full max-w-full rounded-md object-contain"
              onLoad={(e) => setNatural({ width: e.currentTarget.naturalWidth, height: e.currentTarget.naturalHeight })}
              onError={() => setBroken(true)}
            />
          </>
        )}
      </div>
    </div>
  )
}
