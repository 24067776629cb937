/* A module that only carries the icon tests' icon. */
int addinArtTestResourcesOnly;
