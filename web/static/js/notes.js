// The notes page script: starts from window.__zqNotes, __zqNoteLabels and
// __zqNoteFolders (null when empty) and talks to /api/notes/*.
