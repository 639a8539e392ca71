// The module's code arrives with its own work; this keeps the target buildable.
namespace tolvane::render { int module_placeholder() { return 0; } }
