// Texts that name macOS in the product's own words, said the way of the platform the page runs on.

export const IS_MAC = typeof navigator !== 'undefined' && /Mac|iPhone|iPad/.test(navigator.platform || navigator.userAgent)

export const words = IS_MAC
  ? { fileManager: 'Finder', fileManagerName: 'Finder', theFileManager: 'Finder', revealInFileManager: 'Reveal in Finder', thisComputer: 'this Mac', desktopNotification: 'A macOS notification' }
  : {
      fileManager: 'file manager',
      fileManagerName: 'File manager',
      theFileManager: 'the file manager',
      revealInFileManager: 'Reveal in file manager',
      thisComputer: 'this computer',
      desktopNotification: 'A desktop notification',
    }
