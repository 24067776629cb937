// Keeps the library non-empty until the first concept lands.
