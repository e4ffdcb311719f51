// The workspace script: the page services (toasts, dialogs, typed
// confirmations, the account chip and sign-in panel, formatters), the saved
// ferrows page, the workspace router and its team and personal pages, and the
// shared Inspector view. One closure; what app.js and updater.js need is
// exported on window at the end. Loaded after app.js.
(() => {
  'use strict';

  // ---- page services ---------------------------------------------------------

  // ---- saved ferrows ---------------------------------------------------------

  // ---- workspace store and router -----------------------------------------

  // ---- team pages --------------------------------------------------------------

  // ---- personal pages ----------------------------------------------------------

  // ---- shared Inspector ----------------------------------------------------------

  // ---- exports: page services and saved ferrows ------------------------------

  // ---- exports: workspace ---------------------------------------------------------
})();
