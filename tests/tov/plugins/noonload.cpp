// A test plug-in without "onload": loadable, but never called.

extern "C" __attribute__((visibility("default"))) int not_onload() { return 0; }
