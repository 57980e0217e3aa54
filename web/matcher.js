// Matcher script: filled in with the map page.
