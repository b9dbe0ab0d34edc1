// tarvexevents.dll holds only its message table (tarvexevents.mc); the
// linker needs one object file besides the resources.
namespace {
[[maybe_unused]] const int kResourcesOnly = 0;
}
