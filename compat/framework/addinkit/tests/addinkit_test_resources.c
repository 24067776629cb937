/* A module that only carries the plugin utilities tests' texts. */
int addinKitTestResourcesOnly;
