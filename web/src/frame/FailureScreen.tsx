// The start-up failure screen: shown when the first load failed, until the page is reloaded.
export function FailureScreen({ message }: { message: string }) {
  return (
    <div className="grid h-full place-items-center p-6 text-center" data-drag-region="true">
      <div>
        <h1 className="text-[14px] font-semibold">Could not reach the Vantrel backend</h1>
        <p className="mt-1 text-[13px] text-muted">{message}</p>
        <button type="button" onClick={() => window.location.reload()} className="mt-4 text-[13px] font-medium text-accent hover:underline">
          Try again
        </button>
      </div>
    </div>
  )
}
