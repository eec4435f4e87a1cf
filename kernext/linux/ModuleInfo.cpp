// What the module's shared library tells the host about itself.
extern "C" const char karv_module_name[] = "karv";
