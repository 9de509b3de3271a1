// Filled by its own area.
