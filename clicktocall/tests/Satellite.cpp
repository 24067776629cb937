// A satellite of texts for the click-to-call object's tests: only its
// string resources are read.
