-- One small JSON object posted on every request.
wrk.method = "POST"
wrk.body = '{"name":"velk","values":[1,2,3],"enabled":true,"ratio":0.5}'
wrk.headers["Content-Type"] = "application/json"
