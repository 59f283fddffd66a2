"""Development stand-in for the host platform (not shipped with the plug-in)."""
