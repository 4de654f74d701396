// The preview preference: "0" opens markdown files in the editor; any other value, none, or a
// storage failure opens them in the preview. Writing failures are ignored.
export const PREVIEW_KEY = 'vantrel.files.markdownPreview'

export function previewPreferred(): boolean {
  try {
    return localStorage.getItem(PREVIEW_KEY) !== '0'
  } catch {
    return true
  }
}

export function storePreview(preview: boolean): void {
  try {
    localStorage.setItem(PREVIEW_KEY, preview ? '1' : '0')
  } catch {
    // The choice then holds for this view only.
  }
}
