// The workspace script: the workspace router and pages, saved ferrows, the
// shared Inspector view and the page services. Loaded after app.js.
