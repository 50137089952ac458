"""The upgrade figure's modules: what it drives, what it measures, what it prints."""
