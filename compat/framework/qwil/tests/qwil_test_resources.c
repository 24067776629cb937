/* A module that only carries the toolkit tests' layouts and texts. */
int qwilTestResourcesOnly;
