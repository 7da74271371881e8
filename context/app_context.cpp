// The built-in application context.
