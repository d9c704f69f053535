// Placeholder translation unit for a library that has no sources yet.
namespace zr4_empty_unit {}
