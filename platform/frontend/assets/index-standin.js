// Stands in for the interface's entry script until the bundle is built in.
document.documentElement.dataset.script = "ready";
