// Placeholder source for a library folder that holds no classes yet.
namespace { [[maybe_unused]] int varnoEmptyLibrary = 0; }
