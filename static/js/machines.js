// Placeholder so the start page loads cleanly; this dialog's controller arrives with its feature.
