// The update script: the update banner, the Settings "Updates" card and the
// install dialog. Loaded last.
