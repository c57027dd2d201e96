; ;; COMMIT -- done
/* c */ ROLLBACK TO x